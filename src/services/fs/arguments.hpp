// Reading the JSON arguments of the file operations, and the path check every one of them runs.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "common/operation.hpp"
#include "common/result.hpp"
#include "config/directories.hpp"
#include "permissions/path_scope.hpp"

namespace zor::services::fs {

// A member that must be a string.
zor::Result<std::string> string_argument(const zor::Json& args, const char* name);

// An optional boolean member: absent or null is false.
zor::Result<bool> flag_argument(const zor::Json& args, const char* name);

// "baseDir": absent or null for none, otherwise the name of a base directory.
zor::Result<std::optional<zor::config::BaseDirectory>> base_directory_argument(
    const zor::Json& args);

// "path" and "baseDir", checked against the call's scope before anything touches the disk.
zor::Result<zor::permissions::CheckedPath> checked_path_argument(
    const zor::OperationInput& input,
    zor::permissions::LetterCase letters = zor::permissions::LetterCase::Ignored);

// "what path: reason" from an errno value.
inline std::string system_error_text(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + g_strerror(error);
}

}  // namespace zor::services::fs
