#include "services/fs/checked_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zor::services::fs {
namespace {

// Splits off the last component: "/a/b" -> {"/a", "b"}, "/a" -> {"/", "a"}, "/" -> {"/", ""}.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

// Absolute, with no "." or ".." component: the form the walk is made for.
bool walkable(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t begin = 1; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(begin, end - begin);
        if (name == "." || name == "..") return false;
        begin = end + 1;
    }
    return true;
}

// Whether the kernel resolves a path refusing every link (openat2, Linux 5.6; a sandbox may also
// filter it out), asked once.
bool kernel_refuses_links() {
    static const bool available = [] {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        Descriptor root(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how)));
        return static_cast<bool>(root);
    }();
    return available;
}

// The entry `name` in `folder` with `flags`; ELOOP if it is a link, even where O_PATH would
// otherwise hand out the link itself.
Descriptor open_in(int folder, const std::string& name, int flags, mode_t mode) {
    Descriptor opened(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!opened && errno == ENOTDIR && (flags & O_DIRECTORY)) {
        // O_PATH with O_DIRECTORY says ENOTDIR for a link: say it was one.
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            errno = ELOOP;
        else
            errno = ENOTDIR;
        return {};
    }
    if (opened && (flags & O_PATH)) {
        struct stat info {};
        if (::fstat(opened.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
            errno = ELOOP;
            return {};
        }
    }
    return opened;
}

// Where openat2 is missing: one component after the other, each opened below the previous one
// without following a link. Folders are opened for reading, which sets off an automount point
// on the way as a plain walk would (O_PATH would not); for a folder that may be searched but not
// read, O_PATH.
Descriptor open_by_walk(std::string_view path, int flags, mode_t mode) {
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (path == "/") return Descriptor(::open("/", flags | O_CLOEXEC, mode));
    const auto [folder_path, last] = split_last(path);
    for (std::size_t begin = 1; folder && begin < folder_path.size();) {
        std::size_t end = folder_path.find('/', begin);
        if (end == std::string_view::npos) end = folder_path.size();
        const std::string name(folder_path.substr(begin, end - begin));
        begin = end + 1;
        if (name.empty()) continue;
        Descriptor next = open_in(folder.get(), name, O_RDONLY | O_DIRECTORY, 0);
        if (!next && errno == EACCES) next = open_in(folder.get(), name, O_PATH | O_DIRECTORY, 0);
        folder = std::move(next);
    }
    if (!folder) return {};
    return open_in(folder.get(), std::string(last), flags, mode);
}

}  // namespace

Descriptor open_resolved(std::string_view resolved, int flags, mode_t mode) {
    if (!walkable(resolved)) {
        errno = EINVAL;
        return {};
    }
    if (!kernel_refuses_links()) return open_by_walk(resolved, flags, mode);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const std::string path(resolved);
    return Descriptor(
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// A folder to act in: for reading, which sets off an automount point there (O_PATH would not).
Descriptor open_folder(std::string_view resolved) {
    Descriptor folder = open_resolved(resolved, O_RDONLY | O_DIRECTORY);
    if (!folder && errno == EACCES) folder = open_resolved(resolved, O_PATH | O_DIRECTORY);
    return folder;
}

Entry open_entry(std::string_view resolved) {
    const auto [folder, name] = split_last(resolved);
    if (name.empty() || !walkable(resolved)) {
        errno = EINVAL;
        return {};
    }
    return {open_folder(folder), std::string(name)};
}

int EntryLookup::stat(std::string_view resolved, struct stat& info) {
    if (resolved == "/") return ::stat("/", &info);
    const auto [folder_path, name] = split_last(resolved);
    if (name.empty() || !walkable(resolved)) {
        errno = EINVAL;
        return -1;
    }
    if (!folder_ || folder_path != folder_path_) {
        folder_path_.clear();
        folder_ = open_folder(folder_path);
        if (!folder_) return -1;
        folder_path_ = folder_path;
    }
    if (::fstatat(folder_.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISLNK(info.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return 0;
}

}  // namespace zor::services::fs
