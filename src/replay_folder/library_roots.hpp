// Reads the library folders named in one Steam library list file (libraryfolders.vdf).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zor::replay_folder {

// The value of every line whose first quoted token is exactly "path", in line order, character
// for character (no unescaping, duplicates and empty values kept). Other lines are ignored,
// whatever block of the file they stand in. `text` must already be valid UTF-8.
std::vector<std::string> library_roots(std::string_view text);

}  // namespace zor::replay_folder
