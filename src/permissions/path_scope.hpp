// Path check of the file operations: a requested path against the scope's path patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/operation.hpp"
#include "common/result.hpp"
#include "config/directories.hpp"

namespace zor::permissions {

struct CheckedPath {
    std::string path;  // what the operation acts on: joined to the base, absolute, no "." or ".."
    std::string resolved;  // what was matched: links resolved, as resolve_for_matching gives it
};

// Joins `requested` (a path or a file URL) to `base` when one is named (an absolute path stands
// on its own), normalises it and matches its resolved form against the denied, then the allowed
// patterns and the dropped paths. A relative path without a base is taken relative to the
// working directory.
// Fails with "forbidden path: " + path, or a text saying why the path could not be formed.
zor::Result<CheckedPath> check_path_resolved(const zor::Scope& scope, std::string_view requested,
                                             std::optional<zor::config::BaseDirectory> base);

// As above, answering only the path to act on.
zor::Result<std::string> check_path(const zor::Scope& scope, std::string_view requested,
                                    std::optional<zor::config::BaseDirectory> base);

}  // namespace zor::permissions
