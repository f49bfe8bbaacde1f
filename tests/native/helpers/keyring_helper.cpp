// Drives the desktop keyring daemon on the session bus the way a player's desktop would, for the
// keyring tests:
//   zor_keyring_helper lock          locks the login keyring
//   zor_keyring_helper unlock        unlocks it with the password on standard input, no prompt
//   zor_keyring_helper prompter [HOLD_MS]
//       stands in for the desktop's unlock prompt, with nobody at the screen: prints "ready",
//       then for every prompt the daemon opens prints "prompt", waits HOLD_MS (0 by default),
//       dismisses it and prints "dismissed". Runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "common/glib_handles.hpp"

namespace {

using zor::GErrorHandle;
using VariantHandle = zor::GHandle<GVariant, g_variant_unref>;

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

zor::GObjectHandle<GDBusConnection> session_bus() {
    GErrorHandle error;
    auto bus = zor::GObjectHandle<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", zor::error_text(error.get()).c_str());
        std::exit(1);
    }
    return bus;
}

// The keyring's answer, or none (and why, on standard error).
VariantHandle call(GDBusConnection* bus, const char* interface, const char* method,
                   GVariant* parameters) {
    GErrorHandle error;
    VariantHandle answer(g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error.out()));
    if (!answer) std::fprintf(stderr, "%s: %s\n", method, zor::error_text(error.get()).c_str());
    return answer;
}

// Through the daemon's own interface for this: the password travels in a session of the plain
// kind, which belongs to this connection.
bool unlock(GDBusConnection* bus, const std::string& password) {
    VariantHandle opened = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return false;
    VariantHandle session(g_variant_get_child_value(opened.get(), 1));
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", g_variant_get_string(session.get(), nullptr),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
        "text/plain");
    return !!call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                  "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLogin, secret));
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

gboolean dismiss(gpointer invocation) {
    g_dbus_method_invocation_return_dbus_error(static_cast<GDBusMethodInvocation*>(invocation),
                                               "org.freedesktop.DBus.Error.Failed",
                                               "nobody at the screen");
    say("dismissed");
    return G_SOURCE_REMOVE;
}

void on_prompter_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer hold_ms) {
    if (std::string(method) != "BeginPrompting")
        return g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.Failed", "not offered");
    say("prompt");
    g_timeout_add(GPOINTER_TO_UINT(hold_ms), dismiss, invocation);
}

// The part of the prompter's interface the daemon calls first.
constexpr const char* kPrompterXml =
    "<node><interface name='org.gnome.keyring.internal.Prompter'>"
    "<method name='BeginPrompting'><arg type='o' name='callback' direction='in'/></method>"
    "<method name='StopPrompting'><arg type='o' name='callback' direction='in'/></method>"
    "</interface></node>";

int run_prompter(guint hold_ms) {
    auto bus = session_bus();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPrompterXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_prompter_call, nullptr, nullptr, {}};
    if (!g_dbus_connection_register_object(bus.get(), "/org/gnome/keyring/Prompter",
                                           node->interfaces[0], &vtable, GUINT_TO_POINTER(hold_ms),
                                           nullptr, nullptr))
        return 1;
    VariantHandle owned(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* no queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
    guint32 result = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &result);
    if (result != 1) return 1;  // someone else prompts on this bus
    say("ready");
    zor::GMainLoopHandle loop(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(loop.get());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "lock") {
        auto bus = session_bus();
        return call(bus.get(), "org.freedesktop.Secret.Service", "Lock",
                    g_variant_new_parsed("([%o],)", kLogin))
                   ? 0
                   : 1;
    }
    if (command == "unlock") {
        // Exactly as given, newline included: the daemon's own --unlock reads it the same way.
        const std::string password(std::istreambuf_iterator<char>(std::cin), {});
        auto bus = session_bus();
        return unlock(bus.get(), password) ? 0 : 1;
    }
    if (command == "prompter") return run_prompter(argc > 2 ? std::atoi(argv[2]) : 0);
    std::fprintf(stderr, "usage: %s lock | unlock | prompter [HOLD_MS]\n", argv[0]);
    return 2;
}
