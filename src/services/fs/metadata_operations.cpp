// file_exists, list_directory, file_info: questions about paths, answered from metadata.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "permissions/path_resolution.hpp"
#include "permissions/path_scope.hpp"
#include "services/fs/arguments.hpp"
#include "services/fs/checked_open.hpp"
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
    auto report_errors = flag_argument(input.args, "reportErrors");
    if (!report_errors) return zor::Error{report_errors.error()};
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    struct stat info {};
    if (EntryLookup().stat(path->resolved, info) == 0)
        return zor::OperationOutput{true, std::nullopt};
    // Only "not there" is an answer for a caller that must not take a failing check (an I/O
    // error, a stale handle on a network home, a link put in its place since) for a missing
    // file; ENOTDIR is a missing folder.
    const int error = errno;
    if (*report_errors && error != ENOENT && error != ENOTDIR)
        return zor::fail(system_error_text("failed to get information about", path->path, error));
    return zor::OperationOutput{false, std::nullopt};
}

zor::Result<zor::OperationOutput> list_directory(const zor::OperationInput& input) {
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    const std::string& folder = path->path;

    Descriptor opened = open_resolved(path->resolved, O_RDONLY | O_DIRECTORY);
    if (!opened) return zor::fail(system_error_text("failed to read directory", folder, errno));
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(opened.get()));
    if (!directory) return zor::fail(system_error_text("failed to read directory", folder, errno));
    opened.release();  // the listing owns it now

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
        // The entry's own type, as lstat gives it: a link is reported as a link. Most file
        // systems put it in the listing; the others need one lstat per entry.
        mode_t type = DTTOIF(entry->d_type);
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // gone since the listing was read
            type = info.st_mode;
        }
        entries.push_back({
            {"name", name},
            {"isFile", S_ISREG(type)},
            {"isDirectory", S_ISDIR(type)},
            {"isSymlink", S_ISLNK(type)},
        });
    }
    return zor::OperationOutput{std::move(entries), std::nullopt};
}

namespace {

// Tells one version of a file from another more finely than size and mtime in milliseconds: a
// rewrite in place changes the change time even when it sets the modification time back.
std::string stamp_of(const struct stat& info) {
    return std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
           std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
           std::to_string(info.st_mtim.tv_nsec) + ':' + std::to_string(info.st_ctim.tv_sec) + '.' +
           std::to_string(info.st_ctim.tv_nsec);
}

// What file_info answers for a checked path. Links are followed (by the check, which resolved
// them), so the answer describes the target and isSymlink stays false. The change time and stamp
// only when asked: listings of thousands of files do not need them.
zor::Result<zor::Json> info_of(const zor::permissions::CheckedPath& path, EntryLookup& lookup,
                               bool with_stamp = false) {
    struct stat info {};
    if (lookup.stat(path.resolved, info) != 0)
        return zor::fail(system_error_text("failed to get information about", path.path, errno));
    zor::Json answer{
        {"size", static_cast<std::uint64_t>(info.st_size)},
        {"mtime", milliseconds(info.st_mtim)},
        {"isFile", S_ISREG(info.st_mode)},
        {"isDirectory", S_ISDIR(info.st_mode)},
        {"isSymlink", S_ISLNK(info.st_mode)},
    };
    if (with_stamp) {
        answer["ctime"] = milliseconds(info.st_ctim);
        answer["stamp"] = stamp_of(info);
    }
    return answer;
}

}  // namespace

zor::Result<zor::OperationOutput> file_info(const zor::OperationInput& input) {
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    EntryLookup lookup;
    auto info = info_of(*path, lookup, true);
    if (!info) return zor::Error{info.error()};
    return zor::OperationOutput{std::move(*info), std::nullopt};
}

zor::Result<zor::OperationOutput> folder_file_info(const zor::OperationInput& input) {
    auto folder = string_argument(input.args, "folder");
    if (!folder) return zor::Error{folder.error()};
    const auto names = input.args.find("names");
    if (names == input.args.end() || !names->is_array())
        return zor::fail("invalid arguments: \"names\" must be a list of texts");
    for (const auto& name : *names)
        if (!name.is_string())
            return zor::fail("invalid arguments: \"names\" must be a list of texts");
    auto base = base_directory_argument(input.args);
    if (!base) return zor::Error{base.error()};

    zor::Json answers = zor::Json::array();
    answers.get_ref<zor::Json::array_t&>().reserve(names->size());
    zor::permissions::PathChecker checker(input.scope);
    EntryLookup lookup;  // the folder is walked to once
    // In order, stopping at the first failure: what one join_path and file_info per name gives.
    for (const auto& name : *names) {
        const auto& text = name.get_ref<const std::string&>();
        const std::string joined = zor::permissions::join(*folder, text);
        auto path = checker.check_in(*folder, text, *base);
        if (!path) return zor::Error{path.error()};
        auto info = info_of(*path, lookup);
        if (!info) return zor::Error{info.error()};
        (*info)["path"] = joined;
        answers.push_back(std::move(*info));
    }
    return zor::OperationOutput{std::move(answers), std::nullopt};
}

}  // namespace zor::services::fs
