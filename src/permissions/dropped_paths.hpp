// Files and folders the user dropped on the window: readable by the file operations until exit.
#pragma once

#include <string>
#include <string_view>

namespace zor::permissions {

// Records a dropped path: a folder covers itself and everything below it, anything else only its
// exact path. The path is stored in its resolved form (see resolve_for_matching). The file
// system root, the home directory and every folder above it are refused, under any name (a bind
// mount of one is refused too): a drop of one of them would open the whole disk or the user's
// secrets. Answers whether the path was recorded.
// Thread-safe.
bool add_dropped_path(std::string path);

// Whether a resolved absolute path was dropped or lies below a dropped folder. Thread-safe.
bool covered_by_drop(std::string_view resolved_path);

// Whether dropped paths are reachable for `operation`: only for those that read. The interface
// never writes where the user dropped something.
bool drops_reachable_for(std::string_view operation);

}  // namespace zor::permissions
