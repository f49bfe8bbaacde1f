// The context menu keeps what a desktop text field or selected text offers, and nothing else.
#include "shell/context_menu.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zor::shell {
namespace {

// The no-action value stands for a separator, so one vector of actions can describe items and
// separators alike; menu_of and actions_of convert between that encoding and a real menu.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// Builds a new menu in the order given, with a separator item for each kSeparator and a stock item
// for every other action; the caller releases it with g_object_unref.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : actions) {
        webkit_context_menu_append(
            menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                       : webkit_context_menu_item_new_from_stock_action(action));
    }
    return menu;
}

// Reads the items back in menu order into the same encoding, so a trimmed menu can be compared
// element by element with an expected vector.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuAction> actions;
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        actions.push_back(webkit_context_menu_item_is_separator(item)
                              ? kSeparator
                              : webkit_context_menu_item_get_stock_action(item));
    }
    return actions;
}

TEST(ContextMenu, KeepsTextEditingAndDropsNavigationLinksAndTheInspector) {
    // Each case pairs the menu shown in one place with what should be left after trimming; any is
    // the value trim_context_menu is expected to return.
    const struct {
        const char* where;
        std::vector<WebKitContextMenuAction> shown;
        std::vector<WebKitContextMenuAction> kept;
        // any is false exactly where kept is empty. In the text-field case, the three separators
        // around SELECT_ALL collapse to one, and the separator before the dropped inspector goes
        // too; in the link case, a leading separator and separators around the lone COPY vanish.
        bool any;
    } cases[] = {
        {"anywhere on the page",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
          WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {},
         false},
        {"selected text",
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {WEBKIT_CONTEXT_MENU_ACTION_COPY},
         true},
        {"a text field",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI},
         true},
        {"a link between separators",
         {kSeparator, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
          WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK},
         {WEBKIT_CONTEXT_MENU_ACTION_COPY},
         true},
        {"an image",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
         {},
         false},
    };
    for (const auto& c : cases) {
        WebKitContextMenu* menu = menu_of(c.shown);
        // Trimming works on the menu in place: its return value is checked first, then actions_of
        // reads what is left; streaming c.where names the failing case.
        EXPECT_EQ(trim_context_menu(menu), c.any) << c.where;
        EXPECT_EQ(actions_of(menu), c.kept) << c.where;
        // Released only after both checks, since actions_of reads the same menu.
        g_object_unref(menu);
    }
}

}  // namespace
}  // namespace zor::shell
