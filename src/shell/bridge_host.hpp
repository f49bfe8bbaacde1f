// Connects the page's message handler to the dispatcher.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace zor::shell {

void install_bridge(WebKitWebView* view, WebKitUserContentManager* content, const ShellSetup& setup);

}  // namespace zor::shell
