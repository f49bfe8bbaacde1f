/*
 * Connects a "context-menu" handler that cuts the engine's menu down to editing, input-method and
 * spelling entries, and hides the menu entirely when nothing is left. trim_context_menu walks the
 * items once. It collects every entry whose stock action keeps_menu_action rejects, plus every
 * separator that would lead, trail or double up. It removes the collected items only after the
 * walk, so the list being iterated is never changed under it.
 */
#include "shell/context_menu.hpp"

#include <vector>

namespace zor::shell {
namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return !trim_context_menu(menu);  // TRUE: no menu at all
}

}  // namespace

bool keeps_menu_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

bool trim_context_menu(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> drop;
    bool after_entry = false;  // a separator is only kept between two entries
    WebKitContextMenuItem* pending_separator = nullptr;
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // Example: Sep, Copy, Sep, Sep, Reload, Paste, Sep. The first Sep is dropped because
            // no entry precedes it. The second is held as pending, and the third is dropped
            // because one is already pending. Reload is dropped while the pending separator stays.
            // Paste clears the pending one, which keeps it. The last Sep is dropped after the
            // loop, leaving Copy, Sep, Paste.
            if (!after_entry || pending_separator)
                drop.push_back(item);
            else
                pending_separator = item;
            continue;
        }
        if (!keeps_menu_action(webkit_context_menu_item_get_stock_action(item))) {
            drop.push_back(item);
            continue;
        }
        after_entry = true;
        pending_separator = nullptr;
    }
    // A separator still pending at the end has no entry after it, so it would trail the menu.
    if (pending_separator) drop.push_back(pending_separator);
    for (auto* item : drop) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) > 0;
}

void use_desktop_context_menu(WebKitWebView* view) {
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace zor::shell
