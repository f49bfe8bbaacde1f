// The bridge's dispatch: who may call what, and how bytes and failures travel in replies.
#include "bridge/dispatcher.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../support/untouched_bytes.hpp"
#include "permissions/permission_set.hpp"

namespace zor::bridge {
namespace {

// The dispatcher is built with this secret, and every message that should pass carries it under
// "secret"; a copy with its first character replaced serves as the wrong secret.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

class DispatcherTest : public ::testing::Test {
  protected:
    // Grants four operations, each to the "main" window only; "fs remove" is registered below but
    // gets no grant.
    DispatcherTest() {
        for (auto [service, operation] : {std::pair{"path", "join_path"},
                                          {"fs", "read_file_bytes"},
                                          {"fs", "write_file_text"},
                                          {"fs", "throws"}}) {
            permissions::Grant grant;
            grant.service = service;
            grant.operation = operation;
            grant.windows = {"main"};
            permissions_.grants.push_back(grant);
        }
        OperationTable operations;
        // Echoes args.paths back as the value and counts a run, so the refusal test can show it
        // never ran.
        operations.add("path", "join_path", [this](OperationInput input, OperationDone done) {
            ++runs_;
            done(OperationOutput{input.args["paths"], std::nullopt});
        });
        // Answers with no value and three bytes that include a zero and 0xff; the ticket test
        // shows such bytes come back as a ticket under "bytes", not in the JSON.
        operations.add("fs", "read_file_bytes", [](OperationInput, OperationDone done) {
            done(OperationOutput{nullptr, Bytes::copy("\x00\x01\xff", 3)});
        });
        operations.add("fs", "write_file_text", [this](OperationInput input, OperationDone done) {
            staged_ = input.bytes ? std::string(input.bytes->view()) : "<none>";
            done(zor::fail("disk full"));
        });
        // Throws instead of calling done; the malformed-message test expects the exception text as
        // the reply's error.
        operations.add("fs", "throws",
                       [](OperationInput, OperationDone) { throw std::runtime_error("boom"); });
        // Not granted: the table knows it, the permission set does not.
        operations.add("fs", "remove", [this](OperationInput, OperationDone done) {
            ++runs_;
            done(OperationOutput{});
        });
        // The ticket store is passed in and stays a member, so tests can fill it and take tickets
        // from it directly.
        dispatcher_.emplace(permissions_, std::move(operations), command_handler(), tickets_,
                            kSecret);
    }

    // Returning true means the handler took the command: "later" keeps done to answer after
    // dispatch returns, "echo" answers its args at once, and any other name returns false, which
    // becomes "Command NAME not found".
    CommandHandler command_handler() {
        return [this](const std::string& name, const Json& args, CommandDone done) {
            if (name == "later") {
                later_ = std::move(done);
                return true;
            }
            if (name != "echo") return false;
            ++runs_;
            done(args);
            return true;
        };
    }

    // Sends the message as JSON text and expects exactly one reply before dispatch returns, then
    // parses it; the default caller is "main" with its flag set, and the "foreign page" case
    // clears that flag.
    Json call(const Json& message, Caller caller = {"main", true}) {
        std::optional<std::string> reply;
        dispatcher_->dispatch(message.dump(), caller, [&](std::string text) {
            EXPECT_FALSE(reply) << "replied twice";
            reply = std::move(text);
        });
        EXPECT_TRUE(reply) << "no reply";
        return reply ? Json::parse(*reply) : Json();
    }

    // Builds a service operation message that carries the right secret.
    static Json op(std::string service, std::string name, Json args = Json::object()) {
        return {{"secret", kSecret}, {"service", service}, {"op", name}, {"args", args}};
    }

    permissions::PermissionSet permissions_;
    TicketStore tickets_;
    std::optional<Dispatcher> dispatcher_;
    // Counts runs of the counting operations and of echo, so a refusal can be shown to have run
    // nothing.
    int runs_ = 0;
    std::string staged_;
    // Holds done from the most recent "later" command; each new one replaces it.
    CommandDone later_;
};

TEST_F(DispatcherTest, GrantedOperationAnswersItsValue) {
    EXPECT_EQ(call(op("path", "join_path", {{"paths", {"a", "b"}}})),
              (Json{{"ok", true}, {"value", {"a", "b"}}}));
}

// Every refusal gets the same text, naming only the operation, whether it is ungranted, unknown,
// from another window, from a foreign page, or sent with no secret or the wrong one, so the reply
// does not tell which check failed.
TEST_F(DispatcherTest, RefusalsNameTheOperationAndRunNothing) {
    struct Case {
        const char* what;
        Json message;
        Caller caller;
        std::string error;
    };
    Json forged = op("path", "join_path");
    forged.erase("secret");
    Json wrong_secret = op("path", "join_path");
    // The same length as the real secret, with only its first character changed.
    wrong_secret["secret"] = std::string(kSecret).replace(0, 1, "f");
    const Case cases[] = {
        {"not granted", op("fs", "remove"), {"main", true}, "Command remove not allowed by ACL"},
        {"unknown",
         op("fs", "format_disk"),
         {"main", true},
         "Command format_disk not allowed by ACL"},
        {"other window",
         op("path", "join_path"),
         {"second", true},
         "Command join_path not allowed by ACL"},
        {"foreign page",
         op("path", "join_path"),
         {"main", false},
         "Command join_path not allowed by ACL"},
        {"no secret", forged, {"main", true}, "Command join_path not allowed by ACL"},
        {"wrong secret", wrong_secret, {"main", true}, "Command join_path not allowed by ACL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.message, c.caller), (Json{{"ok", false}, {"error", c.error}})) << c.what;
    }
    // No handler ran for any of the six refusals.
    EXPECT_EQ(runs_, 0);
}

// Commands use "command" instead of service and op and are not checked against the grants; an
// unknown name is echoed verbatim, so "echo " with its trailing space gives two spaces; without
// the secret, the grants error comes back; runs_ is 1 because only the first echo ran.
TEST_F(DispatcherTest, ApplicationCommandsBypassTheGrantsButNotTheSecret) {
    Json echo{{"secret", kSecret}, {"command", "echo"}, {"args", {{"x", 1}}}};
    EXPECT_EQ(call(echo), (Json{{"ok", true}, {"value", {{"x", 1}}}}));
    Json unknown{{"secret", kSecret}, {"command", "echo "}, {"args", Json::object()}};
    EXPECT_EQ(call(unknown), (Json{{"ok", false}, {"error", "Command echo  not found"}}));
    echo.erase("secret");
    EXPECT_EQ(call(echo), (Json{{"ok", false}, {"error", "Command echo not allowed by ACL"}}));
    EXPECT_EQ(runs_, 1);
}

// dispatch returns with no reply; the reply goes out once later_ is called, with a value as ok and
// value, and a failure as ok false and its text.
TEST_F(DispatcherTest, ACommandMayAnswerAfterDispatchReturns) {
    std::vector<std::string> replies;
    Json later{{"secret", kSecret}, {"command", "later"}, {"args", Json::object()}};
    dispatcher_->dispatch(later.dump(), {"main", true},
                          [&](std::string text) { replies.push_back(std::move(text)); });
    EXPECT_TRUE(replies.empty());
    ASSERT_TRUE(later_);
    later_(Json("/games/lib"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Json::parse(replies[0]), (Json{{"ok", true}, {"value", "/games/lib"}}));

    // The second dispatch replaces later_ with its own done, so the failure answers this request.
    dispatcher_->dispatch(later.dump(), {"main", true},
                          [&](std::string text) { replies.push_back(std::move(text)); });
    later_(zor::fail("no luck"));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(Json::parse(replies[1]), (Json{{"ok", false}, {"error", "no luck"}}));
}

// An answer's bytes sit in the store under a ticket that take_answer redeems once and take_staged
// refuses.
TEST_F(DispatcherTest, BytesTravelUnderSingleUseTickets) {
    Json reply = call(op("fs", "read_file_bytes"));
    ASSERT_TRUE(reply["ok"].get<bool>());
    const std::string ticket = reply["bytes"];
    EXPECT_FALSE(tickets_.take_staged(ticket)) << "an answer is not a staged body";
    auto bytes = tickets_.take_answer(ticket);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->view(), std::string_view("\x00\x01\xff", 3));
    EXPECT_FALSE(tickets_.take_answer(ticket)) << "a ticket is good for one transfer only";

    // A body is staged under a put ticket the page asks for, then named by its own ticket.
    Json stage{{"secret", kSecret}, {"stage", 4}};
    // A stage request for 4 bytes returns a put ticket; begin_put opens an intake for it, append
    // reports no error, and finish yields the staged body's own ticket.
    Json put_ticket = call(stage);
    ASSERT_TRUE(put_ticket["ok"].get<bool>()) << put_ticket.dump();
    auto intake = tickets_.begin_put(put_ticket["value"]);
    ASSERT_TRUE(intake);
    ASSERT_FALSE(intake->append("body", 4));
    const std::string staged = intake->finish().value();
    Json write = op("fs", "write_file_text");
    write["bytes"] = staged;
    // The operation gets the staged body even though it fails.
    EXPECT_EQ(call(write), (Json{{"ok", false}, {"error", "disk full"}}));
    EXPECT_EQ(staged_, "body");

    // The staged ticket was used up by the first write, and an answer ticket is refused for a
    // staged body too.
    write["bytes"] = staged;
    EXPECT_EQ(call(write), (Json{{"ok", false}, {"error", "staged bytes not found or expired"}}));
    write["bytes"] = tickets_.put_answer(Bytes::copy("answer", 6)).value();
    EXPECT_EQ(call(write), (Json{{"ok", false}, {"error", "staged bytes not found or expired"}}))
        << "an answer's bytes are not a staged body";
}

// A put ticket needs the right secret and a caller with its flag set; none of these refusals adds
// a ticket to the store.
TEST_F(DispatcherTest, OnlyTheSecretsHolderGetsAPutTicket) {
    Json stage{{"stage", 4}};
    EXPECT_EQ(call(stage), (Json{{"ok", false}, {"error", "Command stage not allowed by ACL"}}));
    stage["secret"] = std::string(kSecret).replace(0, 1, "f");
    EXPECT_EQ(call(stage), (Json{{"ok", false}, {"error", "Command stage not allowed by ACL"}}));
    stage["secret"] = kSecret;
    EXPECT_EQ(call(stage, {"main", false}),
              (Json{{"ok", false}, {"error", "Command stage not allowed by ACL"}}));
    EXPECT_EQ(tickets_.size(), 0u);
    // The size must be a JSON integer of at least zero: -1, a string, a boolean and 1.5 each fail
    // with the same text.
    for (Json size : {Json(-1), Json("4"), Json(true), Json(1.5)}) {
        stage["stage"] = size;
        EXPECT_EQ(call(stage),
                  (Json{{"ok", false},
                        {"error", "invalid stage request: \"stage\" must be a size in bytes"}}))
            << size;
    }
    // One byte over kMaxEntryBytes is refused with a reply that states the limit.
    stage["stage"] = TicketStore::kMaxEntryBytes + 1;
    EXPECT_EQ(call(stage),
              (Json{{"ok", false}, {"error", "staged bytes too large: at most 64 MiB"}}));
}

// Even text that is not JSON gets exactly one reply, an error, and so does an operation that
// throws.
TEST_F(DispatcherTest, MalformedMessagesAndStrayExceptionsBecomePlainErrors) {
    std::optional<std::string> reply;
    dispatcher_->dispatch("{not json", {"main", true}, [&](std::string text) { reply = text; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(*reply), (Json{{"ok", false}, {"error", "malformed bridge message"}}));
    EXPECT_EQ(call(op("fs", "throws")), (Json{{"ok", false}, {"error", "boom"}}));
}

// Fills the store to kMaxEntries with one-byte answers, so the next answer cannot be stored and
// the whole reply becomes an error, with no ticket.
TEST_F(DispatcherTest, AnAnswerThatFindsTheStoreFullIsRefusedWithItsText) {
    for (size_t i = 0; i < TicketStore::kMaxEntries; ++i)
        ASSERT_TRUE(tickets_.put_answer(Bytes::copy("x", 1)));
    Json reply = call(op("fs", "read_file_bytes"));
    EXPECT_EQ(reply, (Json{{"ok", false},
                           {"error",
                            "too many bytes waiting to cross the bridge: at most 16 transfers and "
                            "128 MiB at once"}}));
}

}  // namespace
}  // namespace zor::bridge
