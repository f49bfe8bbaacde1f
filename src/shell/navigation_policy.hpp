// Where the view may go: the interface stays on the application's origin, and an outside address
// reached by a real click is handed to the user's browser or mail program instead.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace zor::shell {

struct Navigation {
    std::string_view uri;
    bool new_window = false;    // a link with a target, window.open()
    bool link_click = false;    // caused by activating a link
    bool user_gesture = false;  // a real click or key press of the user, not a script on its own
    unsigned mouse_button = 0;  // 0 for none (keyboard activation), 1 the primary button
    bool ctrl = false;
    bool shift = false;
    bool meta_or_alt = false;
};

enum class NavigationVerdict {
    allow,            // the application's own page (or a blank document)
    open_externally,  // refuse it in the view and open it with the desktop's handler
    refuse,
};

bool on_app_origin(std::string_view uri);

NavigationVerdict decide_navigation(const Navigation& navigation);

// Opens an address with the desktop's handler, through the same checks as the page's own request.
using ExternalOpener = std::function<void(const std::string& uri)>;

// Decides every navigation and new-window request of `view` as above.
void keep_view_on_app_origin(WebKitWebView* view, ExternalOpener open);

}  // namespace zor::shell
