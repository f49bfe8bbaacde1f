/*
 * Reads the appearance color-scheme from the session bus's settings portal and mirrors it into
 * GTK's prefer-dark-theme setting, once at start and again on each later SettingChanged signal.
 * follow_desktop_theme only starts creating the proxy asynchronously. on_proxy then subscribes to
 * its signals and issues an asynchronous Read, whose reply on_read applies. Failures such as no
 * bus, no portal or no such key leave GTK's default theme untouched, without any report.
 */
#include "shell/desktop_theme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "common/glib_handles.hpp"

namespace zor::shell {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

// color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
void apply_color_scheme(GVariant* value) {
    // The reply may wrap the number in more than one variant layer, so unwrapping repeats until a
    // non-variant value is reached.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        value = g_variant_get_variant(value);
        g_variant_unref(value);  // the container keeps it alive while we look
    }
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
    // Only 1 sets the property to TRUE; 0 and 2 both set it to FALSE, so a later change back to no
    // preference also undoes dark.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 g_variant_get_uint32(value) == 1, nullptr);
}

void on_setting_changed(GDBusProxy*, gchar*, gchar* signal, GVariant* parameters, gpointer) {
    if (g_strcmp0(signal, "SettingChanged") != 0) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The "&s" strings are borrowed from parameters and need no freeing; "v" yields a new
    // reference, which is released below.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0)
        apply_color_scheme(value);
    if (value) g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GErrorHandle error;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, error.out());
    if (!reply) return;  // no portal or no such setting: keep the default theme
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply_color_scheme(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer) {
    GErrorHandle error;
    GDBusProxy* raw = g_dbus_proxy_new_for_bus_finish(result, error.out());
    if (!raw) return;
    // The proxy lives as long as the process so theme changes keep arriving.
    g_signal_connect(raw, "g-signal", G_CALLBACK(on_setting_changed), nullptr);
    // The call times out after 2000 ms; the "(v)" reply goes to on_read.
    g_dbus_proxy_call(raw, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read, nullptr);
}

}  // namespace

void follow_desktop_theme() {
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             kPortalName, kPortalPath, kSettingsInterface, nullptr, on_proxy,
                             nullptr);
}

}  // namespace zor::shell
