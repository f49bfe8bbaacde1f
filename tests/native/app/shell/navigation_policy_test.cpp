// Where the view may go, and what a click on an outside address does.
#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace zor::shell {
namespace {

using V = NavigationVerdict;

// Builds the baseline user link click: a primary-button click with a user gesture, opening a new
// window or not; the other tests change one field of it at a time.
Navigation click(std::string_view uri, bool new_window) {
    Navigation n;
    n.uri = uri;
    n.new_window = new_window;
    n.link_click = true;
    n.user_gesture = true;
    // Button 1 is the primary one; the expectations treat 0 (keyboard activation) like it and
    // refuse 2 and 3.
    n.mouse_button = 1;
    return n;
}

// Only the application's exact host under its own scheme, with any path, query or fragment, and
// about:blank are allowed; every other address is refused, whatever its scheme.
TEST(NavigationPolicy, TheApplicationsOwnPageLoadsAndNothingElseReplacesIt) {
    const struct {
        const char* uri;
        V verdict;
    } cases[] = {
        {"orvane://localhost/index.html", V::allow},
        {"orvane://localhost", V::allow},
        {"orvane://localhost?x#y", V::allow},
        {"about:blank", V::allow},
        // A host that merely begins with the application's is another host.
        {"orvane://localhostevil/index.html", V::refuse},
        {"file:///home/player/notes.txt", V::refuse},  // a dropped file
        {"data:text/html,<p>hi", V::refuse},
        {"orvane-bytes://bridge/x", V::refuse},
        // Script setting location, with no user action behind it.
        {"https://example.com/", V::refuse},
        {"mailto:p@example.com", V::refuse},
    };
    for (const auto& c : cases) {
        // Every field but uri keeps its default, so there is no link click and no user gesture:
        // this is how a script or a dropped file moves the view.
        Navigation n;
        n.uri = c.uri;
        EXPECT_EQ(decide_navigation(n), c.verdict) << c.uri;
    }
}

// Among user link clicks, a new window opens http, https (scheme in any case), mailto and tel
// outside, and refuses file, javascript and the application's own page; without a new window, web
// addresses still open outside but mailto is refused.
TEST(NavigationPolicy, OnlyTheUsersOwnClickOnALinkOpensItOutside) {
    const struct {
        const char* what;
        Navigation navigation;
        V verdict;
    } cases[] = {
        {"target=_blank https", click("https://example.com/a", true), V::open_externally},
        {"target=_blank http", click("http://example.com/", true), V::open_externally},
        {"target=_blank in capitals", click("HTTPS://example.com/", true), V::open_externally},
        {"target=_blank mailto", click("mailto:p@example.com", true), V::open_externally},
        {"target=_blank tel", click("tel:+4912345", true), V::open_externally},
        {"target=_blank file", click("file:///etc/passwd", true), V::refuse},
        {"target=_blank javascript", click("javascript:alert(1)", true), V::refuse},
        {"target=_blank app page", click("orvane://localhost/index.html", true), V::refuse},
        {"a plain link to the web", click("https://example.com/", false), V::open_externally},
        {"a plain mailto link stays put", click("mailto:p@example.com", false), V::refuse},
        {"a dropped web link", click("https://example.com/", false), V::open_externally},
    };
    // The description is streamed so a failure names the case.
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.navigation), c.verdict) << c.what;
}

TEST(NavigationPolicy, ScriptsButtonsAndModifiersDecideAsForALinkClick) {
    // Starts from a new-window https click, applies one change, and returns the verdict, so each
    // expectation shows the effect of a single field.
    auto with = [](auto change) {
        Navigation n = click("https://example.com/", true);
        change(n);
        return decide_navigation(n);
    };
    EXPECT_EQ(with([](Navigation& n) { n.user_gesture = false; }), V::refuse);  // script click()
    EXPECT_EQ(with([](Navigation& n) { n.mouse_button = 0; }), V::open_externally);  // keyboard
    EXPECT_EQ(with([](Navigation& n) { n.mouse_button = 2; }), V::refuse);
    EXPECT_EQ(with([](Navigation& n) { n.mouse_button = 3; }), V::refuse);
    // Meta or Alt refuses the click, while Ctrl with Shift still opens it outside.
    EXPECT_EQ(with([](Navigation& n) { n.meta_or_alt = true; }), V::refuse);
    EXPECT_EQ(with([](Navigation& n) { n.ctrl = n.shift = true; }), V::open_externally);

    // Ctrl or Shift makes a plain mail link one for a new window.
    for (bool ctrl : {false, true}) {
        // Ctrl alone and Shift alone are each tried; either one is enough.
        Navigation n = click("mailto:p@example.com", false);
        n.ctrl = ctrl;
        n.shift = !ctrl;
        EXPECT_EQ(decide_navigation(n), V::open_externally);
        n.link_click = false;  // a script's location change on a click is not a link
        EXPECT_EQ(decide_navigation(n), V::refuse);
    }
}

}  // namespace
}  // namespace zor::shell
