// Loads the interface again when its web process ends under it (a crash, the out-of-memory
// killer); without this the window would stay blank for good.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace zor::shell {

// How many reloads in a row are allowed: a page that kills its process at every load must not
// spin for ever.
class ReloadBudget {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxReloads = 3;
    static constexpr std::chrono::seconds kWindow{60};

    // Whether one more reload is allowed at `now`; counts it when it is.
    bool take(Clock::time_point now);

  private:
    std::deque<Clock::time_point> recent_;
};

// Watches `view`'s web process and loads `uri` again after it ended (not after a deliberate
// termination). Past the budget, one line on standard error and the view stays as it is.
void reload_when_web_process_ends(WebKitWebView* view, std::string uri);

}  // namespace zor::shell
