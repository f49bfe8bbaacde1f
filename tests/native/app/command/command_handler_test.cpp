// The application command runs its disk work off the window's thread.
#include "app/command_handler.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace zor::app {
namespace {

// A lookup that hangs, as a stat on a dead network mount does, until the test lets it go.
class HangingLookup {
  public:
    // Returns a lookup that captures this object, so the HangingLookup must outlive every call of
    // it. The lookup marks itself entered and wakes waiters, then blocks on the same condition
    // variable until release() sets released_, and only then answers `answer`.
    ReplayFolderLookup lookup(std::optional<std::string> answer) {
        return [this, answer] {
            std::unique_lock lock(mutex_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            return answer;
        };
    }
    // Blocks the test until a lookup has started, on whatever thread it runs; the predicate form
    // also covers a lookup that entered before this wait began.
    void wait_until_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Runs once with a folder and once without. The callback must come back on the calling thread, and
// the answer is the path as a JSON string or JSON null. Had the handler run the lookup on this
// thread, handler() itself would never return.
TEST(CommandHandler, TheMainLoopRunsWhileTheReplayFolderLookupHangs) {
    for (const std::optional<std::string>& found :
         {std::optional<std::string>("/games/lib/Demos"), std::optional<std::string>()}) {
        HangingLookup hanging;
        auto handler = make_command_handler(hanging.lookup(found));
        GThread* const caller = g_thread_self();
        std::optional<Result<Json>> answer;
        ASSERT_TRUE(handler("zor_demos_folder", Json::object(), [&](Result<Json> result) {
            EXPECT_EQ(g_thread_self(), caller);
            answer.emplace(std::move(result));
        }));
        hanging.wait_until_entered();

        // The lookup is stuck on its worker; the main loop still runs its timers.
        bool ticked = false;
        g_timeout_add(
            20,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &ticked);
        while (!ticked) g_main_context_iteration(nullptr, TRUE);
        EXPECT_FALSE(answer);

        // The result is delivered through the default main context, so the loop must keep
        // iterating after release until the callback has filled answer.
        hanging.release();
        while (!answer) g_main_context_iteration(nullptr, TRUE);
        ASSERT_TRUE(*answer);
        EXPECT_EQ(answer->value(), found ? Json(*found) : Json(nullptr));
    }
}

// A trailing space, a different case, an empty name or another command is refused with false, and
// neither the callback nor the lookup runs.
TEST(CommandHandler, OnlyTheExactNameIsACommand) {
    bool looked = false;
    auto handler = make_command_handler([&looked] {
        looked = true;
        return std::optional<std::string>();
    });
    for (const char* name : {"zor_demos_folder ", "Zor_demos_folder", "", "open_file"})
        EXPECT_FALSE(handler(name, Json::object(), [](Result<Json>) { ADD_FAILURE(); })) << name;
    EXPECT_FALSE(looked);
}

}  // namespace
}  // namespace zor::app
