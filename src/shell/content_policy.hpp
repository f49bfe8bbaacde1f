// The content policy the web view applies to everything it loads, as if each response carried it
// as a header; the application scheme itself answers unchanged.
#pragma once

#include <string>

namespace zor::shell {

// Scripts and styles only from the application origin; connections only to it, the byte channel
// and the statistics service; no frames, no plugins, no other base address.
std::string content_security_policy();

}  // namespace zor::shell
