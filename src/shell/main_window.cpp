#include "shell/main_window.hpp"

#include <string>
#include <string_view>

#include "bridge/page_resources.hpp"
#include "config/app_config.hpp"
#include "shell/bridge_host.hpp"
#include "shell/connection_hints.hpp"
#include "shell/content_policy.hpp"
#include "shell/drops.hpp"
#include "shell/web_process_recovery.hpp"

namespace zor::shell {
namespace {

bool on_app_origin(std::string_view uri) {
    const std::string origin(config::kAppOrigin);
    return uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
           uri.starts_with(origin + "#");
}

// Keeps every frame on the application's origin: a foreign page must never get the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && on_app_origin(uri))
        return FALSE;  // default handling: allowed
    if (uri && (std::string_view(uri) == "about:blank")) return FALSE;
    // New windows and foreign navigations are refused; external links go through the opener.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_web_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

// The interface's ground colour from the first frame: the window (and, through its style, its X
// window's background) and the web view until the page paints, whatever the desktop's theme.
void paint_ground(GtkWidget* window, WebKitWebView* view) {
    const std::string colour(config::kGroundColour);
    GdkRGBA ground{};
    gdk_rgba_parse(&ground, colour.c_str());
    webkit_web_view_set_background_color(view, &ground);
    auto css = GObjectHandle<GtkCssProvider>::adopt(gtk_css_provider_new());
    const std::string rule = "window { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// A new page cannot name what the previous one held: release it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer tickets) {
    if (event == WEBKIT_LOAD_COMMITTED)
        bridge::release_page_resources(*static_cast<bridge::TicketStore*>(tickets));
}

}  // namespace

MainWindow create_main_window(GtkApplication* app, WebKitWebContext* web_context,
                              const ShellSetup& setup) {
    const auto& config = setup.context->config->main_window;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);

    auto content = GObjectHandle<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto settings = GObjectHandle<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), setup.automation);
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    switch_off_connection_hints(settings.get());
    // Two static panes need no compositing: without it the web process was measured at about
    // half its size, with the same colours, and the honeycomb drawn as designed (the composited
    // modes drew its masked layer as a flat tint). docs/performance.md has the figures and the
    // trade-off on a machine with a GPU.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The content policy is construct-only: it applies as if every response carried it.
    const std::string policy = content_security_policy();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                     content.get(), "settings", settings.get(), "is-controlled-by-automation",
                     setup.automation, "default-content-security-policy", policy.c_str(), nullptr));
    install_bridge(view, content.get(), setup);
    paint_ground(window, view);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    watch_drops(view);
    g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), setup.tickets);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    const std::string url = std::string(config::kAppOrigin) + std::string(config.url);
    reload_when_web_process_ends(view, url);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return MainWindow{window, view};
}

}  // namespace zor::shell
