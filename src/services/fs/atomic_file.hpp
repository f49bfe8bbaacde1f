// Whole-file replacement that never leaves a half-written file behind.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zor::services::fs {

using RenameFunction = int (*)(const char* from, const char* to);

// Writes `content` to a new file beside `path`, flushes it to disk and renames it over `path`.
// Until the rename the previous file stays as it was; on failure the new file is removed. An
// existing file keeps its permission bits; a new one gets 0666 less the umask. The folder must
// exist. `rename_function` is the step that makes the new file visible (replaceable in tests).
zor::Result<void> replace_file(const std::string& path, std::string_view content,
                               RenameFunction rename_function = &::rename);

}  // namespace zor::services::fs
