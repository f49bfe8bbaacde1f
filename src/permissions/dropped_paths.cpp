#include "permissions/dropped_paths.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "config/directories.hpp"
#include "permissions/path_resolution.hpp"

namespace zor::permissions {
namespace {

struct DroppedPath {
    std::string path;
    bool folder;
};

struct DropList {
    std::mutex lock;
    std::vector<DroppedPath> entries;
};

DropList& drop_list() {
    static DropList list;
    return list;
}

bool below(std::string_view path, std::string_view folder) {
    if (folder == "/") return !path.empty() && path.front() == '/';
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The root, the home directory and its ancestors, in the given and in the resolved form of HOME,
// and under any other name: a bind mount of one of them is the same folder (device and inode)
// with a text of its own.
bool too_wide(const std::string& resolved) {
    if (resolved == "/") return true;
    const auto home = config::resolve(config::BaseDirectory::Home);
    if (!home || home->empty() || home->front() != '/') return false;
    std::vector<std::string> homes{normalize_lexically(*home)};
    if (auto real = resolve_for_matching(homes.front()); real) homes.push_back(std::move(*real));
    for (const auto& form : homes)
        if (form == resolved || below(form, resolved)) return true;

    struct stat dropped {};
    if (::stat(resolved.c_str(), &dropped) != 0 || !S_ISDIR(dropped.st_mode)) return false;
    // The home directory, then each folder above it up to the root.
    const std::string& real_home = homes.back();
    for (std::size_t end = real_home.size();; end = real_home.rfind('/', end - 1)) {
        const std::string folder = end == 0 ? std::string("/") : real_home.substr(0, end);
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && same_file(info, dropped)) return true;
        if (end == 0) return false;
    }
}

}  // namespace

bool add_dropped_path(std::string path) {
    if (path.empty() || path.front() != '/') return false;
    auto resolved = resolve_for_matching(normalize_lexically(path));
    if (!resolved || too_wide(*resolved)) return false;
    struct stat info {};
    const bool folder = ::stat(resolved->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    auto& list = drop_list();
    std::lock_guard guard(list.lock);
    list.entries.push_back({std::move(*resolved), folder});
    return true;
}

bool covered_by_drop(std::string_view resolved_path) {
    auto& list = drop_list();
    std::lock_guard guard(list.lock);
    for (const auto& entry : list.entries) {
        if (entry.path == resolved_path) return true;
        if (entry.folder && below(resolved_path, entry.path)) return true;
    }
    return false;
}

bool drops_reachable_for(std::string_view operation) {
    // A list of readers, not of writers: an operation added later stays out until it is listed.
    static constexpr std::array<std::string_view, 7> kReading{
        "file_exists", "list_directory",  "file_info",     "scan_folder",
        "open_file",   "read_file_bytes", "read_file_text"};
    for (auto name : kReading)
        if (name == operation) return true;
    return false;
}

}  // namespace zor::permissions
