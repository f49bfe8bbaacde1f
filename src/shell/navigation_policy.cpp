#include "shell/navigation_policy.hpp"

#include <glib.h>

#include <string>

#include "common/glib_handles.hpp"
#include "config/app_config.hpp"

namespace zor::shell {
namespace {

enum class Kind { web, mail_or_phone, other };

Kind scheme_kind(std::string_view uri) {
    const std::string text(uri);
    GCharHandle scheme(g_uri_parse_scheme(text.c_str()));
    if (!scheme) return Kind::other;
    const std::string_view name(scheme.get());
    // g_uri_parse_scheme keeps the letter case as written
    auto is = [&](std::string_view wanted) {
        return name.size() == wanted.size() &&
               g_ascii_strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
    };
    if (is("http") || is("https")) return Kind::web;
    if (is("mailto") || is("tel")) return Kind::mail_or_phone;
    return Kind::other;
}

}  // namespace

bool on_app_origin(std::string_view uri) {
    const std::string_view origin = config::kAppOrigin;
    if (!uri.starts_with(origin)) return false;
    const std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict decide_navigation(const Navigation& navigation) {
    if (!navigation.new_window &&
        (on_app_origin(navigation.uri) || navigation.uri == "about:blank"))
        return NavigationVerdict::allow;
    // Only the user's own click (or key) on a link opens anything, never a script by itself;
    // the primary button only, and Meta or Alt mean something else to the desktop.
    const bool users_link =
        navigation.user_gesture && navigation.mouse_button <= 1 && !navigation.meta_or_alt;
    if (!users_link) return NavigationVerdict::refuse;
    const Kind kind = scheme_kind(navigation.uri);
    // A link meant for a new window (target or Ctrl/Shift) may also start a mail or phone call;
    // the page itself never leaves for a web address, which opens in the browser instead.
    const bool as_new_window =
        navigation.new_window || (navigation.link_click && (navigation.ctrl || navigation.shift));
    if (kind == Kind::web || (kind == Kind::mail_or_phone && as_new_window))
        return NavigationVerdict::open_externally;
    return NavigationVerdict::refuse;
}

namespace {

Navigation read_navigation(WebKitNavigationAction* action, bool new_window) {
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    Navigation navigation;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    navigation.uri = uri ? uri : "";
    navigation.new_window = new_window;
    navigation.link_click =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    navigation.user_gesture = webkit_navigation_action_is_user_gesture(action);
    navigation.mouse_button = webkit_navigation_action_get_mouse_button(action);
    navigation.ctrl = modifiers & GDK_CONTROL_MASK;
    navigation.shift = modifiers & GDK_SHIFT_MASK;
    navigation.meta_or_alt = modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
    return navigation;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const Navigation navigation =
        read_navigation(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
    const NavigationVerdict verdict = decide_navigation(navigation);
    if (verdict == NavigationVerdict::allow) return FALSE;  // default handling: allowed
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::open_externally)
        (*static_cast<ExternalOpener*>(data))(std::string(navigation.uri));
    return TRUE;
}

}  // namespace

void keep_view_on_app_origin(WebKitWebView* view, ExternalOpener open) {
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(on_decide_policy), new ExternalOpener(std::move(open)),
        [](gpointer data, GClosure*) { delete static_cast<ExternalOpener*>(data); },
        G_CONNECT_DEFAULT);
}

}  // namespace zor::shell
