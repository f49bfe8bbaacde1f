// file_exists, list_directory, file_info, scan_folder: questions about paths, answered from
// metadata.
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
#include "services/fs/listing_changes.hpp"
#include "services/fs/utf8.hpp"

namespace zor::services::fs {
namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Listing = std::unique_ptr<DIR, DirectoryCloser>;

// The folder the check resolved, opened with no link on the way and ready to list; `shown` names
// it in failures.
zor::Result<Listing> open_listing(const std::string& resolved, const std::string& shown) {
    Descriptor opened = open_resolved(resolved, O_RDONLY | O_DIRECTORY);
    if (!opened) return zor::fail(system_error_text("failed to read directory", shown, errno));
    Listing directory(::fdopendir(opened.get()));
    if (!directory) return zor::fail(system_error_text("failed to read directory", shown, errno));
    opened.release();  // the listing owns it now
    return directory;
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

    auto opened = open_listing(path->resolved, folder);
    if (!opened) return zor::Error{opened.error()};
    Listing directory = std::move(*opened);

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

namespace {

// The suffix a name must end with, letters compared without regard to case; only ASCII, so
// that comparing byte by byte is comparing letter by letter.
zor::Result<std::string> suffix_argument(const zor::Json& args) {
    auto suffix = string_argument(args, "suffix");
    if (!suffix) return zor::Error{suffix.error()};
    for (char& c : *suffix) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '/' || c == '\0')
            return zor::fail("invalid arguments: \"suffix\" must be ASCII text without \"/\"");
        c = g_ascii_tolower(c);
    }
    return suffix;
}

zor::Result<std::optional<std::uint64_t>> generation_argument(const zor::Json& args) {
    const auto since = args.find("since");
    if (since == args.end() || since->is_null()) return std::optional<std::uint64_t>{};
    if (!since->is_number_unsigned())
        return zor::fail("invalid arguments: \"since\" must be a listing number");
    return std::optional<std::uint64_t>{since->get<std::uint64_t>()};
}

bool ends_with_suffix(std::string_view name, std::string_view lowered_suffix) {
    if (name.size() < lowered_suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - lowered_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (g_ascii_tolower(tail[i]) != lowered_suffix[i]) return false;
    return true;
}

zor::Json file_entry(const ListedFile& file) {
    return zor::Json::array({file.name, file.size, file.mtime_ms});
}

}  // namespace

zor::Result<zor::OperationOutput> scan_folder(const zor::OperationInput& input) {
    auto folder = string_argument(input.args, "folder");
    if (!folder) return zor::Error{folder.error()};
    auto suffix = suffix_argument(input.args);
    if (!suffix) return zor::Error{suffix.error()};
    auto since = generation_argument(input.args);
    if (!since) return zor::Error{since.error()};
    auto base = base_directory_argument(input.args);
    if (!base) return zor::Error{base.error()};

    zor::permissions::PathChecker checker(input.scope);
    auto checked = checker.check(*folder, *base);
    if (!checked) return zor::Error{checked.error()};
    const std::string key = checked->resolved + '\0' + *suffix;
    // Whatever happens below, the page is answered in full next time unless this scan succeeds.
    std::optional<std::vector<ListedFile>> previous =
        *since ? kept_listings().take(key, **since) : std::nullopt;

    // The folder the check resolved, with no link on the way: the names below are looked up in
    // what was checked.
    auto opened = open_listing(checked->resolved, checked->path);
    if (!opened) return zor::Error{opened.error()};
    Listing directory = std::move(*opened);
    // Where the patterns admit every name in the folder, a name needs no match of its own; a name
    // that has become a link since it was listed takes the full check all the same.
    const bool every_name = checker.admits_every_name_in(*folder, *base);

    const bool against = previous.has_value();
    ListingBuilder listing(std::move(previous));
    EntryLookup lookup;  // for names that take the full check
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0)
                return zor::fail(
                    system_error_text("failed to read directory", checked->path, errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A name listed last time was found valid then, and with the suffix.
        if (!listing.next_as_before(name) &&
            (!is_valid_utf8(name) || !ends_with_suffix(name, *suffix)))
            continue;
        // Regular files only, links never, whatever they lead to: as list_directory reports them.
        struct stat info {};
        const bool stated =
            ::fstatat(::dirfd(directory.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
        const mode_t type =
            entry->d_type == DT_UNKNOWN ? (stated ? info.st_mode : 0) : DTTOIF(entry->d_type);
        if (!S_ISREG(type)) continue;

        if (!every_name || !stated || S_ISLNK(info.st_mode)) {
            auto path = checker.check_in(*folder, name, *base);
            if (!path) return zor::Error{path.error()};
            if (lookup.stat(path->resolved, info) != 0)
                return zor::fail(
                    system_error_text("failed to get information about", path->path, errno));
        }
        listing.add(name, info);
    }

    zor::Json answer = zor::Json::object();
    zor::Json& parts = answer["files"] = zor::Json::array();
    std::vector<ListedFile>& files = listing.files();
    if (against) {
        answer["since"] = **since;
        for (const ListingPart& part : listing.parts())
            parts.push_back(part.run ? zor::Json::array({part.from, part.to})
                                     : file_entry(files[part.from]));
    } else {
        parts.get_ref<zor::Json::array_t&>().reserve(files.size());
        for (const ListedFile& file : files) parts.push_back(file_entry(file));
    }
    answer["listing"] = kept_listings().keep(key, std::move(files));
    return zor::OperationOutput{std::move(answer), std::nullopt};
}

}  // namespace zor::services::fs
