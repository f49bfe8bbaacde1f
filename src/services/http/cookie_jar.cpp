/*
 * Picks the cookie jar's location and opens it: a text-file jar when the file can be made private,
 * an in-memory jar otherwise.
 */
#include "services/http/cookie_jar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/directories.hpp"

namespace zor::http {
namespace {

// The jar appends to and rewrites the file in place, so a file created private stays private.
bool prepare_private_file(const std::string& path) {
    GCharHandle parent(g_path_get_dirname(path.c_str()));
    if (g_mkdir_with_parents(parent.get(), 0700) != 0) return false;
    // O_NOFOLLOW refuses a symbolic link at the path; an existing file is opened without
    // truncation.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // Also narrows an existing file that was created with wider permissions.
    bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> default_cookie_jar_path() {
    auto cache = config::resolve(config::BaseDirectory::AppCache);
    if (!cache) return std::nullopt;
    return *cache + "/cookies.txt";
}

GObjectHandle<SoupCookieJar> open_cookie_jar(const std::optional<std::string>& path) {
    if (path && prepare_private_file(*path))
        return GObjectHandle<SoupCookieJar>::adopt(soup_cookie_jar_text_new(path->c_str(), FALSE));
    return GObjectHandle<SoupCookieJar>::adopt(soup_cookie_jar_new());
}

}  // namespace zor::http
