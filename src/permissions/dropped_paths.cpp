#include "permissions/dropped_paths.hpp"

#include <sys/stat.h>

#include <mutex>
#include <vector>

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

}  // namespace

void add_dropped_path(std::string path) {
    if (path.empty() || path.front() != '/') return;
    auto resolved = resolve_for_matching(normalize_lexically(path));
    if (!resolved) return;
    struct stat info {};
    const bool folder = ::stat(resolved->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    auto& list = drop_list();
    std::lock_guard guard(list.lock);
    list.entries.push_back({std::move(*resolved), folder});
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

}  // namespace zor::permissions
