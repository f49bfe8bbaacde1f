#include "shell/main_window.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>
#include <string_view>

#include "bridge/page_resources.hpp"
#include "config/app_config.hpp"
#include "shell/bridge_host.hpp"
#include "shell/connection_hints.hpp"
#include "shell/content_policy.hpp"
#include "shell/context_menu.hpp"
#include "shell/drops.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/web_process_recovery.hpp"

namespace zor::shell {
namespace {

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

// Ctrl+Q and Ctrl+W, the desktop's keys for closing a single-window application, do what the
// window's close button does: the process ends with its window.
void close_on_keys(GtkApplication* app, GtkWidget* window) {
    auto close = GObjectHandle<GSimpleAction>::adopt(g_simple_action_new("close", nullptr));
    g_signal_connect(close.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer target) {
                         gtk_window_close(GTK_WINDOW(target));
                     }),
                     window);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(close.get()));
    const char* keys[] = {"<Control>q", "<Control>w", nullptr};
    gtk_application_set_accels_for_action(app, "win.close", keys);
}

// A Wayland dock finds the window's desktop entry by the application id, which should be the
// entry's name. GTK would send the program name (which must stay: it names the web view's
// storage); X has WM_CLASS for that, matched by the entry's StartupWMClass.
void name_desktop_entry(GtkWidget* window) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface && GDK_IS_WAYLAND_WINDOW(surface)) {
        const std::string id(config::app_config().identifier);
        gdk_wayland_window_set_application_id(surface, id.c_str());
    }
#else
    (void)window;
#endif
}

}  // namespace

MainWindow create_main_window(GtkApplication* app, WebKitWebContext* web_context,
                              const ShellSetup& setup) {
    const auto& config = setup.config->main_window;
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

    ExternalOpener open_link = [](const std::string&) {};
    if (setup.link_interception) open_link = bridge_opener(view, setup);
    keep_view_on_app_origin(view, std::move(open_link));
    use_desktop_context_menu(view);
    watch_drops(view);
    g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), setup.tickets);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    const std::string url = std::string(config::kAppOrigin) + std::string(config.url);
    reload_when_web_process_ends(
        view, url, [tickets = setup.tickets] { bridge::release_page_resources(*tickets); });
    webkit_web_view_load_uri(view, url.c_str());
    close_on_keys(app, window);
    gtk_widget_show_all(window);
    name_desktop_entry(window);  // the toplevel exists once shown
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return MainWindow{window, view};
}

}  // namespace zor::shell
