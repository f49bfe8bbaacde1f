// The application's own commands, called by name from the page; not gated by the permission set.
#pragma once

#include <optional>
#include <string>

#include "common/operation.hpp"

namespace zor::app {

// Answers the command's result, or none when `name` is not an application command.
std::optional<Json> handle_command(const std::string& name, const Json& args);

}  // namespace zor::app
