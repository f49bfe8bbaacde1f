/*
 * Loads a web view's page again after its web process ends, within a sliding budget of reloads.
 * reload_when_web_process_ends allocates one Recovery per view and ties it to the
 * web-process-terminated handler, which deletes it when the handler is disconnected. on_terminated
 * always calls release_page first. It then ignores deliberate terminations and asks
 * ReloadBudget::take before loading the stored URI again. Once take refuses, gave_up stays set,
 * and later terminations only release the page.
 */
#include "shell/web_process_recovery.hpp"

#include <cstdio>

namespace zor::shell {
namespace {

struct Recovery {
    std::string uri;
    std::function<void()> release_page;
    ReloadBudget budget;
    bool gave_up = false;
};

const char* reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was terminated";
    }
    return "ended";
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                   gpointer user_data) {
    auto& recovery = *static_cast<Recovery*>(user_data);
    // Its locks, open files and kept contents too: when no page follows, nothing else would let
    // go of the ledger's lock, and another window's passes would be refused it for good.
    recovery.release_page();
    // A view that has given up stays as it is; later terminations never reach the budget again.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || recovery.gave_up) return;
    if (!recovery.budget.take(ReloadBudget::Clock::now())) {
        recovery.gave_up = true;
        // kMaxReloads + 1 counts the refused termination together with the reloads the budget
        // allowed.
        std::fprintf(stderr,
                     "the interface's web process %s %zu times within %lld s; not reloading it "
                     "again\n",
                     reason_text(reason), ReloadBudget::kMaxReloads + 1,
                     static_cast<long long>(ReloadBudget::kWindow.count()));
        return;
    }
    webkit_web_view_load_uri(view, recovery.uri.c_str());
}

}  // namespace

// Drops timestamps at least kWindow old, then allows a reload only while fewer than kMaxReloads
// remain. With 3 and 60 s, calls at 0, 10 and 20 s are allowed and one at 30 s is refused. A call
// at 70 s is allowed, because 70-0 and 70-10 are both at least 60 and leave just one entry.
bool ReloadBudget::take(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
    if (recent_.size() >= kMaxReloads) return false;
    recent_.push_back(now);
    return true;
}

void reload_when_web_process_ends(WebKitWebView* view, std::string uri,
                                  std::function<void()> release_page) {
    auto* recovery = new Recovery{std::move(uri), std::move(release_page), {}, false};
    g_signal_connect_data(
        view, "web-process-terminated", G_CALLBACK(on_terminated), recovery,
        [](gpointer data, GClosure*) { delete static_cast<Recovery*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace zor::shell
