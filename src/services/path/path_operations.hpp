// The path utilities behind the bridge; they touch no file and need no scope.
#pragma once

#include "common/operation.hpp"

namespace zor::services::path {

// {directory: "AppLocalData" | "LocalData" | "Home" | ...} -> the absolute path, formed afresh.
zor::Result<zor::OperationOutput> resolve_base_directory(const zor::OperationInput& input);

// {paths: [segment, ...]} -> the segments joined with "/". A separator is added unless the left
// side is empty or already ends in "/"; an absolute segment starts over, dropping what came
// before it; empty segments add nothing. No other normalisation: "." and ".." stay as written.
zor::Result<zor::OperationOutput> join_path(const zor::OperationInput& input);

}  // namespace zor::services::path

namespace zor::services {

// Adds both under the service "path".
void register_path_operations(zor::OperationTable& table);

}  // namespace zor::services
