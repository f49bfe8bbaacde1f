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
    write["bytes"] = tickets_.put(Bytes::copy("body", 4)).value();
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
    const std::string old_ticket = store.put(Bytes::copy("a", 1), start).value();
    const std::string fresh =
        store.put(Bytes::copy("b", 1), start + std::chrono::seconds(8)).value();
    EXPECT_NE(old_ticket, fresh);
    EXPECT_FALSE(store.take(old_ticket, start + std::chrono::seconds(11)));
    EXPECT_TRUE(store.take(fresh, start + std::chrono::seconds(11)));
    EXPECT_EQ(store.size(), 0u);
}

TEST(TicketStore, IsBoundedInNumberAndInBytes) {
    const std::string refusal =
        "too many bytes waiting to cross the bridge: at most 16 transfers and 128 MiB at once";
    {
        TicketStore store;
        std::vector<std::string> tickets;
        for (size_t i = 0; i < TicketStore::kMaxEntries; ++i)
            tickets.push_back(store.put(Bytes::copy("x", 1)).value());
        auto refused = store.put(Bytes::copy("y", 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), refusal);
        // Taking one makes room for one.
        EXPECT_TRUE(store.take(tickets.front()));
        EXPECT_TRUE(store.put(Bytes::copy("y", 1)));
    }
    {
        TicketStore store;
        ASSERT_TRUE(store.put(zor::testing::untouched_bytes(TicketStore::kMaxBytes - 1)));
        EXPECT_TRUE(store.put(Bytes::copy("z", 1)));
        auto refused = store.put(Bytes::copy("!", 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), refusal);
        store.clear();
        EXPECT_EQ(store.size(), 0u);
        EXPECT_TRUE(store.put(zor::testing::untouched_bytes(TicketStore::kMaxBytes)));
    }
}

TEST(TicketStore, UnclaimedBytesAreFreedByTheTimerAlone) {
    TicketStore store(std::chrono::seconds(1));
    ASSERT_TRUE(store.put(Bytes::copy("abandoned", 9)));
    // No further put or take: only the main loop runs.
    bool expired = false;
    const guint guard = g_timeout_add_seconds(
        10,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (store.size() > 0 && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(guard);
    EXPECT_EQ(store.size(), 0u);
}

TEST(TicketStore, AStagedBodyPastTheLimitFailsItsWriteInsteadOfGrowing) {
    const Bytes source = zor::testing::untouched_bytes(TicketStore::kMaxEntryBytes + 1);
    for (const size_t size : {TicketStore::kMaxEntryBytes, TicketStore::kMaxEntryBytes + 1}) {
        auto sink = GObjectHandle<GOutputStream>::adopt(
            g_memory_output_stream_new(nullptr, 0, staged_body_realloc, g_free));
        GErrorHandle error;
        gsize written = 0;
        size_t offset = 0;
        bool ok = true;
        // In pieces, as a request body arrives.
        while (ok && offset < size) {
            const size_t piece = std::min<size_t>(1 << 20, size - offset);
            ok = g_output_stream_write_all(sink.get(), source.data() + offset, piece, &written,
                                           nullptr, error.out());
            offset += piece;
        }
        if (size <= TicketStore::kMaxEntryBytes) {
            EXPECT_TRUE(ok) << error_text(error.get());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NO_SPACE))
                << error_text(error.get());
        }
    }
}

TEST_F(DispatcherTest, AnAnswerThatFindsTheStoreFullIsRefusedWithItsText) {
    for (size_t i = 0; i < TicketStore::kMaxEntries; ++i)
        ASSERT_TRUE(tickets_.put(Bytes::copy("x", 1)));
    Json reply = call(op("fs", "read_file_bytes"));
    EXPECT_EQ(reply, (Json{{"ok", false},
                           {"error",
                            "too many bytes waiting to cross the bridge: at most 16 transfers and "
                            "128 MiB at once"}}));
}

}  // namespace
}  // namespace zor::bridge
