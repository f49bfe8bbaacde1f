// Turns one message from the page into one native call and one JSON reply.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/ticket_store.hpp"
#include "common/operation.hpp"
#include "permissions/permission_set.hpp"

namespace zor::bridge {

// What the shell knows about the sender of a message (the message itself names no frame).
struct Caller {
    std::string window_label;
    bool from_app_origin = false;
};

// An application command's answer, or a failure text; on the dispatching thread, possibly later.
using CommandDone = std::function<void(Result<Json>)>;
// Starts the application command `name` and answers through `done` exactly once; answers false
// (and never calls `done`) when `name` is not one of the application's commands.
using CommandHandler =
    std::function<bool(const std::string& name, const Json& args, CommandDone done)>;
using ReplyFn = std::function<void(std::string reply_json)>;

class Dispatcher {
  public:
    Dispatcher(const permissions::PermissionSet& permissions, OperationTable operations,
               CommandHandler commands, TicketStore& tickets, std::string secret);

    // Message: {"secret", "op", "args", "bytes"?} for a service operation (bytes: the ticket of a
    // staged body), {"secret", "command", "args"} for an application command, or
    // {"secret", "stage": size} for a ticket under which to stage one body of at most `size`
    // bytes on the byte channel.
    // Reply: {"ok":true,"value":...,"bytes"?:ticket} or {"ok":false,"error":"plain text"}.
    // `reply` is called exactly once, possibly after this returns.
    void dispatch(std::string_view message, const Caller& caller, ReplyFn reply);

    const std::string& secret() const { return secret_; }

  private:
    void run_operation(const std::string& op, Json args, std::optional<std::string> bytes_ticket,
                       const Caller& caller, ReplyFn reply);
    void run_command(const std::string& name, const Json& args, ReplyFn reply);

    const permissions::PermissionSet& permissions_;
    OperationTable operations_;
    CommandHandler commands_;
    TicketStore& tickets_;
    std::string secret_;
};

std::string error_reply(std::string_view message);

}  // namespace zor::bridge
