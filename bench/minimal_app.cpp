// The smallest program of the application's stack: one GTK window, one web view with the
// application's web view settings (compositing off among them), a tiny page answered from a
// custom scheme, and one script message handler that echoes what it is sent. The benchmark
// compares the application with it.
//
// Environment:
//   BENCH_PAGE_SCRIPT  a JavaScript file appended to the page; it may call
//                      window.webkit.messageHandlers.bench.postMessage(text) and get `text` back.
//                      A message starting with "result:" is printed on standard output, and the
//                      program ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/glib_handles.hpp"

namespace {

using zor::GCharHandle;
using zor::GObjectHandle;

constexpr const char* kScheme = "benchmin";
constexpr std::string_view kResultPrefix = "result:";

std::string page_text() {
    std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Minimal</title>"
        "<style>body{margin:0;font:15px sans-serif;background:#f4f1ea;color:#222}"
        "main{padding:32px}h1{font-size:22px}</style></head>"
        "<body><main><h1>Minimal</h1><p>One window, one web view, one page.</p></main>";
    if (const char* path = g_getenv("BENCH_PAGE_SCRIPT")) {
        GCharHandle script;
        if (g_file_get_contents(path, script.out(), nullptr, nullptr))
            page += std::string("<script>") + script.get() + "</script>";
    }
    return page + "</body></html>";
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto* page = static_cast<const std::string*>(data);
    auto stream = GObjectHandle<GInputStream>::adopt(g_memory_input_stream_new_from_data(
        page->data(), static_cast<gssize>(page->size()), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(page->size()),
                                     "text/html");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
    GCharHandle text(jsc_value_to_string(message));
    const std::string_view view = text.get();
    if (view.starts_with(kResultPrefix)) {
        std::printf("%s\n", text.get() + kResultPrefix.size());
        std::fflush(stdout);
        g_application_quit(g_application_get_default());
    }
    // The bare round trip: one JSON text in, one JSON text back.
    auto value = GObjectHandle<JSCValue>::adopt(
        jsc_value_new_string(jsc_value_get_context(message), text.get()));
    webkit_script_message_reply_return_value(reply, value.get());
    return TRUE;
}

void on_activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 700);

    auto content =
        GObjectHandle<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-with-reply-received::bench",
                     G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bench",
                                                                           nullptr);
    // The application's settings, so that both draw the same way.
    auto settings = GObjectHandle<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                     "user-content-manager", content.get(), "settings", settings.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, (std::string(kScheme) + "://localhost/index.html").c_str());
    gtk_widget_show_all(window);
}

}  // namespace

int main() {
    g_set_prgname("bench_minimal");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    static const std::string page = page_text();
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kScheme);
    webkit_web_context_register_uri_scheme(context, kScheme, serve_page,
                                           const_cast<std::string*>(&page), nullptr);
    auto app = GObjectHandle<GtkApplication>::adopt(
        gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), nullptr);
    return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
}
