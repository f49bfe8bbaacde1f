#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "config/app_config.hpp"
#include "shell/app_scheme.hpp"
#include "shell/automation.hpp"
#include "shell/bytes_scheme.hpp"
#include "shell/desktop_theme.hpp"
#include "shell/main_window.hpp"
#include "shell/sandbox.hpp"
#include "shell/window_icon.hpp"

namespace zor::shell {
namespace {

struct ShellState {
    const ShellSetup* setup;
    GObjectHandle<WebKitWebContext> web_context;
    MainWindow main{};
    bool activated = false;
};

void configure_web_context(ShellState& state) {
    auto* context = webkit_web_context_get_default();
    state.web_context = GObjectHandle<WebKitWebContext>::retain(context);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (std::string_view scheme : {config::kAppScheme, config::kBytesScheme}) {
        const std::string name(scheme);
        // Secure: the page gets crypto.subtle and persistent local storage; CORS: fetch works.
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    enable_web_process_sandbox(context);  // before the first web view
    register_app_scheme(context, *state.setup->resources);
    register_bytes_scheme(context, *state.setup->tickets);
    if (state.setup->automation) {
        enable_automation(context, &state.main.view);
        record_shown_menus();
    }
}

void on_activate(GtkApplication* app, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    if (state->activated) return;  // a second activation must not open a second window
    state->activated = true;
    set_default_window_icon();
    follow_desktop_theme();
    state->main = create_main_window(app, state->web_context.get(), *state->setup);
}

}  // namespace

int run_shell(const ShellSetup& setup) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(
            stderr, "error while running application: cannot open the display (is DISPLAY set?)\n");
        return 101;
    }
    // Both halves of WM_CLASS become the program name (GTK would capitalise the class), which the
    // desktop entry's StartupWMClass names so docks group and pin the window. GTK's start-up
    // resets the class, hence after it.
    gdk_set_program_class(g_get_prgname());
    ShellState state{&setup, {}, {}, false};
    configure_web_context(state);
    // No application id: every start is an independent process with its own window.
    auto app = GObjectHandle<GtkApplication>::adopt(
        gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &state);
    return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
}

}  // namespace zor::shell
