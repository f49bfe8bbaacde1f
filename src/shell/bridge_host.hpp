// Connects the page's message handler to the dispatcher.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/navigation_policy.hpp"
#include "shell/shell.hpp"

namespace zor::shell {

void install_bridge(WebKitWebView* view, WebKitUserContentManager* content,
                    const ShellSetup& setup);

// Opens an address as if the page had asked open_external_url for it.
ExternalOpener bridge_opener(WebKitWebView* view, const ShellSetup& setup);

}  // namespace zor::shell
