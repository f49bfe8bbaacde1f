// Files and folders the user dropped on the window: reachable by the file operations until exit.
#pragma once

#include <string>
#include <string_view>

namespace zor::permissions {

// Records a dropped path: a folder covers itself and everything below it, anything else only its
// exact path. The path is stored in its resolved form (see resolve_for_matching). Thread-safe.
void add_dropped_path(std::string path);

// Whether a resolved absolute path was dropped or lies below a dropped folder. Thread-safe.
bool covered_by_drop(std::string_view resolved_path);

}  // namespace zor::permissions
