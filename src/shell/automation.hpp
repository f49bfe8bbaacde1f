// WebDriver automation, compiled into test builds only.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace zor::shell {

// Whether an inspector address is a port on the loopback interface ("127.0.0.1:N", "[::1]:N").
bool loopback_inspector_address(std::string_view address);

// True only in a test build, when the harness asked for automation and the inspector is on
// loopback.
bool automation_requested();

// With ZOR_TEST_SHOWN_MENUS naming a file, each popup menu the window maps is written there as
// one line: its visible entries' labels, separators as "-", joined by "|".
void record_shown_menus();

// `main_view` is filled in once the main window exists; sessions are handed that view.
void enable_automation(WebKitWebContext* context, WebKitWebView** main_view);

}  // namespace zor::shell
