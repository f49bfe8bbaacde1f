/*
 * Gates WebDriver automation behind a build flag and two environment variables, and in test builds
 * wires the WebKit context and GTK signals for a test harness. loopback_inspector_address is
 * compiled in every build, and automation_requested relies on it. enable_automation hands each
 * automation session the main view through a pointer the caller fills in later. record_shown_menus
 * installs a process-wide hook that logs every mapped popup menu to a file. Without
 * ZOR_AUTOMATION, the other entry points do nothing and automation_requested answers false.
 */
#include "shell/automation.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace zor::shell {

bool loopback_inspector_address(std::string_view address) {
    for (std::string_view host : {"127.0.0.1:", "[::1]:"}) {
        if (!address.starts_with(host)) continue;
        const std::string_view port = address.substr(host.size());
        return !port.empty() && port.size() <= 5 &&
               port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

#ifdef ZOR_AUTOMATION

bool automation_requested() {
    // Both variables must be set, with ZOR_AUTOMATION exactly "1".
    const char* wanted = std::getenv("ZOR_AUTOMATION");
    const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
    return wanted && std::string_view(wanted) == "1" && inspector &&
           loopback_inspector_address(inspector);
}

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    // The pointer is read when a session asks for a view, not when the signal is connected, so it
    // returns whatever the main window stored there by then.
    return *static_cast<WebKitWebView**>(data);
}

// Names the session after the configured product, then drops the local reference to the info right
// after handing it over.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto& config = config::app_config();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config.product_name).c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

gboolean on_widget_mapped(GSignalInvocationHint*, guint, const GValue* params, gpointer path) {
    GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
    // The hook sees every widget's map. Returning TRUE for non-menus keeps the hook installed.
    if (!GTK_IS_MENU(widget)) return TRUE;
    std::string line;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* node = children; node; node = node->next) {
        auto* item = static_cast<GtkWidget*>(node->data);
        if (!GTK_IS_MENU_ITEM(item) || !gtk_widget_get_visible(item)) continue;
        std::string label = GTK_IS_SEPARATOR_MENU_ITEM(item)
                                ? std::string("-")
                                : std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(item)) ?: "");
        std::erase(label, '_');  // mnemonic marks
        line += (line.empty() ? "" : "|") + label;
    }
    g_list_free(children);
    // The file is reopened in append mode for each menu, so lines accumulate across menus.
    std::ofstream(static_cast<const char*>(path), std::ios::app) << line << '\n';
    return TRUE;  // keep watching
}

}  // namespace

void record_shown_menus() {
    const char* path = std::getenv("ZOR_TEST_SHOWN_MENUS");
    if (!path || !*path) return;
    g_type_class_unref(g_type_class_ref(GTK_TYPE_MENU));  // its signals exist from here on
    // The path is copied, and g_free releases the copy if the hook is removed, so the environment
    // string need not stay alive.
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_widget_mapped,
                               g_strdup(path), g_free);
}

void enable_automation(WebKitWebContext* context, WebKitWebView** main_view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // main_view itself is handed to the callback, so the pointer it points to must outlive the
    // context.
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), main_view);
}

#else

bool automation_requested() { return false; }
void record_shown_menus() {}
void enable_automation(WebKitWebContext*, WebKitWebView**) {}

#endif

}  // namespace zor::shell
