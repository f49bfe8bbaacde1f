// Whole-file replacement that never leaves a half-written file behind.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zor::services::fs {

// renameat(2)'s shape.
using RenameFunction = int (*)(int from_folder, const char* from, int to_folder, const char* to);

// Writes `content` to a new file in `folder` (an open folder descriptor) beside the entry `name`,
// flushes it to disk and renames it over `name`. Until the rename the previous file stays as it
// was; on failure the new file is removed. An existing file keeps its permission bits; a new one
// gets 0666 less the umask. A link at `name` is refused, not followed. `shown` names the file in
// failures. `rename_function` is the step that makes the new file visible (replaceable in tests).
zor::Result<void> replace_file(int folder, const std::string& name, const std::string& shown,
                               std::string_view content,
                               RenameFunction rename_function = &::renameat);

// The same for the file at `resolved`, a path as the path check resolves it (no links on the way);
// its folder must exist.
zor::Result<void> replace_file(const std::string& resolved, std::string_view content,
                               RenameFunction rename_function = &::renameat);

}  // namespace zor::services::fs
