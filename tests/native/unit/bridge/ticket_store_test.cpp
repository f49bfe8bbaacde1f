// The byte channel's tickets: single use, of three kinds that never stand in for one another,
// and bounded in number, in bytes (bodies still arriving included) and in time.
#include "bridge/ticket_store.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/untouched_bytes.hpp"

namespace zor::bridge {
namespace {

TEST(TicketStore, UnclaimedBytesExpire) {
    TicketStore store(std::chrono::seconds(10));
    const auto start = TicketStore::Clock::now();
    const std::string old_ticket = store.put_answer(Bytes::copy("a", 1), start).value();
    const std::string fresh =
        store.put_answer(Bytes::copy("b", 1), start + std::chrono::seconds(8)).value();
    EXPECT_NE(old_ticket, fresh);
    EXPECT_FALSE(store.take_answer(old_ticket, start + std::chrono::seconds(11)));
    EXPECT_TRUE(store.take_answer(fresh, start + std::chrono::seconds(11)));
    EXPECT_EQ(store.size(), 0u);
}

TEST(TicketStore, IsBoundedInNumberAndInBytes) {
    const std::string refusal =
        "too many bytes waiting to cross the bridge: at most 16 transfers and 128 MiB at once";
    {
        TicketStore store;
        std::vector<std::string> tickets;
        for (size_t i = 0; i < TicketStore::kMaxEntries; ++i)
            tickets.push_back(store.put_answer(Bytes::copy("x", 1)).value());
        auto refused = store.put_answer(Bytes::copy("y", 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), refusal);
        // Taking one makes room for one.
        EXPECT_TRUE(store.take_answer(tickets.front()));
        EXPECT_TRUE(store.put_answer(Bytes::copy("y", 1)));
    }
    {
        TicketStore store;
        ASSERT_TRUE(store.put_answer(zor::testing::untouched_bytes(TicketStore::kMaxBytes - 1)));
        EXPECT_TRUE(store.put_answer(Bytes::copy("z", 1)));
        auto refused = store.put_answer(Bytes::copy("!", 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), refusal);
        store.clear();
        EXPECT_EQ(store.size(), 0u);
        EXPECT_TRUE(store.put_answer(zor::testing::untouched_bytes(TicketStore::kMaxBytes)));
    }
}

TEST(TicketStore, UnclaimedBytesAreFreedByTheTimerAlone) {
    TicketStore store(std::chrono::seconds(1));
    ASSERT_TRUE(store.put_answer(Bytes::copy("abandoned", 9)));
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

TEST(TicketStore, NoKindOfTicketStandsInForAnother) {
    TicketStore store;
    const std::string answer = store.put_answer(Bytes::copy("answer", 6)).value();
    const std::string put = store.reserve_put(6).value();
    auto intake = store.begin_put(store.reserve_put(6).value());
    ASSERT_TRUE(intake);
    ASSERT_FALSE(intake->append("staged", 6));
    const std::string staged = intake->finish().value();

    // What the page staged can never be fetched back, nor a put ticket fetched or named.
    EXPECT_FALSE(store.take_answer(staged));
    EXPECT_FALSE(store.take_answer(put));
    EXPECT_FALSE(store.take_staged(put));
    EXPECT_FALSE(store.take_staged(answer));
    EXPECT_FALSE(store.begin_put(answer));
    EXPECT_FALSE(store.begin_put(staged));
    // Each one still works as what it is, once.
    EXPECT_TRUE(store.take_answer(answer));
    EXPECT_TRUE(store.take_staged(staged));
    EXPECT_TRUE(store.begin_put(put));
    EXPECT_FALSE(store.begin_put(put));
    EXPECT_EQ(store.size(), 0u);
}

TEST(TicketStore, UnusedPutTicketsExpire) {
    TicketStore store(std::chrono::seconds(10));
    const auto start = TicketStore::Clock::now();
    const std::string put = store.reserve_put(1, start).value();
    EXPECT_FALSE(store.begin_put(put, start + std::chrono::seconds(11)));
    EXPECT_EQ(store.size(), 0u);
}

TEST(TicketStore, BodiesCountFromTheirTicketSoConcurrentOnesNeverPassTheLimit) {
    // Sixteen 48 MiB bodies at once: the store takes what it can hold before any is sent.
    constexpr std::size_t kBody = std::size_t{48} << 20;
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    TicketStore store;
    std::vector<TicketStore::Intake> intakes;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < TicketStore::kMaxEntries; ++i) {
        auto ticket = store.reserve_put(kBody);
        if (!ticket) {
            EXPECT_EQ(ticket.error(), TicketStore::full_text());
            ++refused;
            continue;
        }
        intakes.push_back(std::move(store.begin_put(*ticket).value()));
    }
    EXPECT_EQ(intakes.size(), TicketStore::kMaxBytes / kBody);
    EXPECT_EQ(refused, TicketStore::kMaxEntries - intakes.size());
    EXPECT_EQ(store.bytes(), intakes.size() * kBody);
    // They arrive in pieces, taking turns; what is held never passes what was counted.
    const Bytes piece = zor::testing::untouched_bytes(kPiece);
    for (std::size_t arrived = 0; arrived < kBody; arrived += kPiece)
        for (auto& intake : intakes) ASSERT_FALSE(intake.append(piece.data(), kPiece));
    EXPECT_EQ(store.bytes(), intakes.size() * kBody);
    for (auto& intake : intakes) {
        auto body = store.take_staged(intake.finish().value());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), kBody);
    }
    EXPECT_EQ(store.bytes(), 0u);
    EXPECT_EQ(store.size(), 0u);
}

TEST(TicketStore, ABodyIsRefusedAtThePieceThatMakesItLongerThanDeclared) {
    TicketStore store;
    auto intake = store.begin_put(store.reserve_put(5).value());
    ASSERT_TRUE(intake);
    EXPECT_FALSE(intake->append("abc", 3));
    EXPECT_EQ(intake->append("def", 3), TicketStore::Refusal::TooLong);
    EXPECT_FALSE(intake->append("de", 2));
    intake.reset();
    EXPECT_EQ(store.bytes(), 0u);
    EXPECT_EQ(store.size(), 0u);

    // A shorter body gives back what it did not use.
    auto shorter = store.begin_put(store.reserve_put(10).value());
    ASSERT_FALSE(shorter->append("abcd", 4));
    auto body = store.take_staged(shorter->finish().value());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view(), "abcd");
    EXPECT_EQ(store.bytes(), 0u);
}

TEST(TicketStore, NoTicketIsGivenForABodyPastThePerBodyLimit) {
    TicketStore store;
    auto refused = store.reserve_put(TicketStore::kMaxEntryBytes + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "staged bytes too large: at most 64 MiB");
    EXPECT_TRUE(store.reserve_put(TicketStore::kMaxEntryBytes));
}

TEST(TicketStore, ABodyThatOutlivesItsPageIsDroppedWhenItEnds) {
    TicketStore store;
    auto intake = store.begin_put(store.reserve_put(5).value());
    ASSERT_TRUE(intake);
    ASSERT_FALSE(intake->append("late!", 5));
    store.clear();  // the page reloaded while its body was still arriving
    EXPECT_EQ(store.bytes(), 5u);
    auto staged = intake->finish();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "staged bytes dropped: the page that sent them is gone");
    EXPECT_EQ(store.bytes(), 0u);
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace zor::bridge
