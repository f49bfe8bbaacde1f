// The bridge's dispatch: who may call what, and how bytes and failures travel in replies.
#include "bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "permissions/permission_set.hpp"

namespace zor::bridge {
namespace {

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

class DispatcherTest : public ::testing::Test {
  protected:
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
        operations.add("path", "join_path", [this](OperationInput input, OperationDone done) {
            ++runs_;
            done(OperationOutput{input.args["paths"], std::nullopt});
        });
        operations.add("fs", "read_file_bytes", [](OperationInput, OperationDone done) {
            done(OperationOutput{nullptr, Bytes::copy("\x00\x01\xff", 3)});
        });
        operations.add("fs", "write_file_text", [this](OperationInput input, OperationDone done) {
            staged_ = input.bytes ? std::string(input.bytes->view()) : "<none>";
            done(zor::fail("disk full"));
        });
        operations.add("fs", "throws",
                       [](OperationInput, OperationDone) { throw std::runtime_error("boom"); });
        // Not granted: the table knows it, the permission set does not.
        operations.add("fs", "remove", [this](OperationInput, OperationDone done) {
            ++runs_;
            done(OperationOutput{});
        });
        dispatcher_.emplace(permissions_, std::move(operations), command_handler(), tickets_,
                            kSecret);
    }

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

    Json call(const Json& message, Caller caller = {"main", true}) {
        std::optional<std::string> reply;
        dispatcher_->dispatch(message.dump(), caller, [&](std::string text) {
            EXPECT_FALSE(reply) << "replied twice";
            reply = std::move(text);
        });
        EXPECT_TRUE(reply) << "no reply";
        return reply ? Json::parse(*reply) : Json();
    }

    static Json op(std::string service, std::string name, Json args = Json::object()) {
        return {{"secret", kSecret}, {"service", service}, {"op", name}, {"args", args}};
    }

    permissions::PermissionSet permissions_;
    TicketStore tickets_;
    std::optional<Dispatcher> dispatcher_;
    int runs_ = 0;
    std::string staged_;
    CommandDone later_;
};

TEST_F(DispatcherTest, GrantedOperationAnswersItsValue) {
    EXPECT_EQ(call(op("path", "join_path", {{"paths", {"a", "b"}}})),
              (Json{{"ok", true}, {"value", {"a", "b"}}}));
}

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
    EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, ApplicationCommandsBypassTheGrantsButNotTheSecret) {
    Json echo{{"secret", kSecret}, {"command", "echo"}, {"args", {{"x", 1}}}};
    EXPECT_EQ(call(echo), (Json{{"ok", true}, {"value", {{"x", 1}}}}));
    Json unknown{{"secret", kSecret}, {"command", "echo "}, {"args", Json::object()}};
    EXPECT_EQ(call(unknown), (Json{{"ok", false}, {"error", "Command echo  not found"}}));
    echo.erase("secret");
    EXPECT_EQ(call(echo), (Json{{"ok", false}, {"error", "Command echo not allowed by ACL"}}));
    EXPECT_EQ(runs_, 1);
}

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

    dispatcher_->dispatch(later.dump(), {"main", true},
                          [&](std::string text) { replies.push_back(std::move(text)); });
    later_(zor::fail("no luck"));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(Json::parse(replies[1]), (Json{{"ok", false}, {"error", "no luck"}}));
}

TEST_F(DispatcherTest, BytesTravelUnderSingleUseTickets) {
    Json reply = call(op("fs", "read_file_bytes"));
    ASSERT_TRUE(reply["ok"].get<bool>());
    const std::string ticket = reply["bytes"];
    auto bytes = tickets_.take(ticket);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->view(), std::string_view("\x00\x01\xff", 3));
    EXPECT_FALSE(tickets_.take(ticket)) << "a ticket is good for one transfer only";

    Json write = op("fs", "write_file_text");
    write["bytes"] = tickets_.put(Bytes::copy("body", 4));
    EXPECT_EQ(call(write), (Json{{"ok", false}, {"error", "disk full"}}));
    EXPECT_EQ(staged_, "body");

    write["bytes"] = "no-such-ticket";
    EXPECT_EQ(call(write), (Json{{"ok", false}, {"error", "staged bytes not found or expired"}}));
}

TEST_F(DispatcherTest, MalformedMessagesAndStrayExceptionsBecomePlainErrors) {
    std::optional<std::string> reply;
    dispatcher_->dispatch("{not json", {"main", true}, [&](std::string text) { reply = text; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(*reply), (Json{{"ok", false}, {"error", "malformed bridge message"}}));
    EXPECT_EQ(call(op("fs", "throws")), (Json{{"ok", false}, {"error", "boom"}}));
}

TEST(TicketStore, UnclaimedBytesExpire) {
    TicketStore store(std::chrono::seconds(10));
    const auto start = TicketStore::Clock::now();
    const std::string old_ticket = store.put(Bytes::copy("a", 1), start);
    const std::string fresh = store.put(Bytes::copy("b", 1), start + std::chrono::seconds(8));
    EXPECT_NE(old_ticket, fresh);
    EXPECT_FALSE(store.take(old_ticket, start + std::chrono::seconds(11)));
    EXPECT_TRUE(store.take(fresh, start + std::chrono::seconds(11)));
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace zor::bridge
