// WebDriver automation, compiled into test builds only.
#pragma once

#include <webkit2/webkit2.h>

namespace zor::shell {

// True only in a test build, when the harness asked for automation and the inspector is on loopback.
bool automation_requested();

// `main_view` is filled in once the main window exists; sessions are handed that view.
void enable_automation(WebKitWebContext* context, WebKitWebView** main_view);

}  // namespace zor::shell
