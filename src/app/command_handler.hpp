// The application's own commands, called by name from the page; not gated by the permission set.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge/dispatcher.hpp"
#include "common/operation.hpp"

namespace zor::app {

// Where the replay folder is, or none; may block (library roots on a dead network mount).
using ReplayFolderLookup = std::function<std::optional<std::string>()>;

// The application's commands with the replay folder found by `lookup`. The lookup runs on a
// worker thread and the answer comes back on the caller's main context, so the window keeps
// answering while a library root hangs.
bridge::CommandHandler make_command_handler(ReplayFolderLookup lookup);

// make_command_handler with the real search of the Steam libraries.
bool handle_command(const std::string& name, const Json& args, bridge::CommandDone done);

}  // namespace zor::app
