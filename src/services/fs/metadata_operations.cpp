// file_exists, list_directory, file_info: questions about paths, answered from metadata.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "services/fs/arguments.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/utf8.hpp"

namespace zor::services::fs {
namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

std::int64_t milliseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

}  // namespace

zor::Result<zor::OperationOutput> file_exists(const zor::OperationInput& input) {
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    struct stat info {};
    return zor::OperationOutput{::stat(path->path.c_str(), &info) == 0, std::nullopt};
}

zor::Result<zor::OperationOutput> list_directory(const zor::OperationInput& input) {
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    const std::string& folder = path->path;

    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return zor::fail(system_error_text("failed to read directory", folder, errno));
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(fd));
    if (!directory) {
        const int error = errno;
        ::close(fd);
        return zor::fail(system_error_text("failed to read directory", folder, error));
    }

    zor::Json entries = zor::Json::array();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0)
                return zor::fail(system_error_text("failed to read directory", folder, errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
        // lstat: a link is reported as a link, never as what it points to.
        struct stat info {};
        if (::fstatat(::dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone since the listing was read
        entries.push_back({
            {"name", name},
            {"isFile", S_ISREG(info.st_mode)},
            {"isDirectory", S_ISDIR(info.st_mode)},
            {"isSymlink", S_ISLNK(info.st_mode)},
        });
    }
    return zor::OperationOutput{std::move(entries), std::nullopt};
}

zor::Result<zor::OperationOutput> file_info(const zor::OperationInput& input) {
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    struct stat info {};
    if (::stat(path->path.c_str(), &info) != 0)
        return zor::fail(system_error_text("failed to get information about", path->path, errno));
    // Links are followed, so the answer describes the target and isSymlink stays false.
    return zor::OperationOutput{zor::Json{
                                    {"size", static_cast<std::uint64_t>(info.st_size)},
                                    {"mtime", milliseconds(info.st_mtim)},
                                    {"isFile", S_ISREG(info.st_mode)},
                                    {"isDirectory", S_ISDIR(info.st_mode)},
                                    {"isSymlink", S_ISLNK(info.st_mode)},
                                },
                                std::nullopt};
}

}  // namespace zor::services::fs
