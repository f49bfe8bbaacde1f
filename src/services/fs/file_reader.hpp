// Whole-file reads into one buffer that is handed on without copying.
#pragma once

#include <string>

#include "common/glib_handles.hpp"
#include "common/result.hpp"

namespace zor::services::fs {

// The whole content of the regular file at `path`. Anything else (a folder, a pipe, a device)
// is refused, since reading it could block or never end.
zor::Result<zor::Bytes> read_whole_file(const std::string& path);

}  // namespace zor::services::fs
