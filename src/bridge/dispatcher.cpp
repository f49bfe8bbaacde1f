#include "bridge/dispatcher.hpp"

#include <exception>

#include "permissions/admission.hpp"

namespace zor::bridge {
namespace {

bool same_secret(std::string_view a, std::string_view b) {
    // Constant time, so the secret cannot be guessed byte by byte from reply timing.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A text member of the message, or an empty text; valid while the message is.
const std::string& text_field(const Json& message, const char* name) {
    static const std::string none;
    auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string error_reply(std::string_view message) {
    return Json{{"ok", false}, {"error", std::string(message)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

Dispatcher::Dispatcher(const permissions::PermissionSet& permissions, OperationTable operations,
                       CommandHandler commands, TicketStore& tickets, std::string secret)
    : permissions_(permissions),
      operations_(std::move(operations)),
      commands_(std::move(commands)),
      tickets_(tickets),
      secret_(std::move(secret)) {}

void Dispatcher::dispatch(std::string_view message_text, const Caller& caller, ReplyFn reply) {
    Json message = Json::parse(message_text, nullptr, false);
    if (!message.is_object()) return reply(error_reply("malformed bridge message"));

    Caller checked = caller;
    // Only the application's own page was handed the secret; anything else gets no grant.
    if (!same_secret(text_field(message, "secret"), secret_)) checked.from_app_origin = false;

    if (auto stage = message.find("stage"); stage != message.end()) {
        // A put ticket for the byte channel: asked for here, where the secret is checked, so that
        // the channel's addresses need to carry nothing but the ticket.
        if (!checked.from_app_origin) return reply(error_reply("Command stage not allowed by ACL"));
        if (!stage->is_number_unsigned())
            return reply(error_reply("invalid stage request: \"stage\" must be a size in bytes"));
        auto ticket = tickets_.reserve_put(stage->get<std::size_t>());
        if (!ticket) return reply(error_reply(ticket.error()));
        return reply(Json{{"ok", true}, {"value", std::move(*ticket)}}.dump());
    }

    Json args = Json::object();
    if (auto it = message.find("args"); it != message.end() && it->is_object())
        args = std::move(*it);

    if (message.contains("command")) {
        const std::string name = text_field(message, "command");
        if (!checked.from_app_origin)
            return reply(error_reply("Command " + name + " not allowed by ACL"));
        return run_command(name, args, std::move(reply));
    }
    std::optional<std::string> ticket;
    if (auto it = message.find("bytes"); it != message.end() && it->is_string())
        ticket = it->get<std::string>();
    run_operation(text_field(message, "op"), std::move(args), std::move(ticket), checked,
                  std::move(reply));
}

void Dispatcher::run_operation(const std::string& op, Json args,
                               std::optional<std::string> bytes_ticket, const Caller& caller,
                               ReplyFn reply) {
    Result<Scope> scope =
        permissions::admit(permissions_, op, caller.window_label, caller.from_app_origin);
    if (!scope) return reply(error_reply(scope.error()));
    const OperationTable::Entry* entry = operations_.find(op);
    if (!entry) return reply(error_reply("Command " + op + " not allowed by ACL"));

    OperationInput input{std::move(args), std::nullopt, std::move(scope.value())};
    if (bytes_ticket) {
        input.bytes = tickets_.take_staged(*bytes_ticket);
        if (!input.bytes) return reply(error_reply("staged bytes not found or expired"));
    }
    TicketStore* tickets = &tickets_;
    auto done = [tickets, reply](Result<OperationOutput> result) {
        if (!result) return reply(error_reply(result.error()));
        // The envelope is written around the value as text: no object is built for it.
        std::string answer = "{\"ok\":true,\"value\":" + dump(result->value);
        if (result->bytes) {
            auto ticket = tickets->put_answer(std::move(*result->bytes));
            if (!ticket) return reply(error_reply(ticket.error()));
            answer += ",\"bytes\":" + dump(*ticket);
        }
        reply(answer + '}');
    };
    try {
        entry->run(std::move(input), std::move(done));
    } catch (const std::exception& error) {
        // Operations report failures as results; this only guards against a stray throw.
        reply(error_reply(error.what()));
    }
}

void Dispatcher::run_command(const std::string& name, const Json& args, ReplyFn reply) {
    auto done = [reply](Result<Json> result) {
        if (!result) return reply(error_reply(result.error()));
        reply(Json{{"ok", true}, {"value", std::move(*result)}}.dump(
            -1, ' ', false, Json::error_handler_t::replace));
    };
    bool known = false;
    try {
        known = commands_(name, args, std::move(done));
    } catch (const std::exception& error) {
        return reply(error_reply(error.what()));
    }
    if (!known) reply(error_reply("Command " + name + " not found"));
}

}  // namespace zor::bridge
