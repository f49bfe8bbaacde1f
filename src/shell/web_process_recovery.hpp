// Loads the interface again when its web process ends under it (a crash, the out-of-memory
// killer); without this the window would stay blank for good.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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

// Watches `view`'s web process. Whenever it ends, `release_page` lets go of what its page held
// (nothing can name it any more); then `uri` is loaded again (not after a deliberate termination).
// Past the budget, one line on standard error and the view stays as it is.
void reload_when_web_process_ends(WebKitWebView* view, std::string uri,
                                  std::function<void()> release_page);

}  // namespace zor::shell
