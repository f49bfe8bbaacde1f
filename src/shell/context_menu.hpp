// The view's context menu as a desktop application's: what a text field or selected text offers
// (cut, copy, paste, select all), never the browser's navigation (Back, Reload...) or inspector.
#pragma once

#include <webkit2/webkit2.h>

namespace zor::shell {

bool keeps_menu_action(WebKitContextMenuAction action);

// Removes every other entry and the separators left doubled or at either end; answers whether
// anything is left to show.
bool trim_context_menu(WebKitContextMenu* menu);

void use_desktop_context_menu(WebKitWebView* view);

}  // namespace zor::shell
