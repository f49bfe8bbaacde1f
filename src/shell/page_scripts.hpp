// Scripts the shell runs in its page before any of the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace zor::shell {

inline constexpr std::string_view kBridgeHandlerName = "orvane";

// Hands the bridge wrapper its per-run secret and the path separator. Runs only in the
// application's own page. (Links are decided natively, where no page script can reach the secret.)
std::string bridge_bootstrap_script(std::string_view secret);

}  // namespace zor::shell
