// The web process's sandbox: the engine runs it under bubblewrap with a filtering D-Bus proxy.
#pragma once

#include <webkit2/webkit2.h>

namespace zor::shell {

// Turns the sandbox on when this system can run it, before the first web view exists; otherwise
// says so in one line on standard error and the application runs on without it.
void enable_web_process_sandbox(WebKitWebContext* context);

}  // namespace zor::shell
