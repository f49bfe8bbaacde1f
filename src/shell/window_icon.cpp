#include "shell/window_icon.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "common/glib_handles.hpp"
#include "config/app_config.hpp"

namespace zor::shell {

extern const std::uint8_t kWindowIconRgba[4096];

void set_default_window_icon() {
    // Installed, the icon theme holds the application's icon in every size the desktop may want.
    const std::string themed(config::app_config().identifier);
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), themed.c_str())) {
        gtk_window_set_default_icon_name(themed.c_str());
        return;
    }
    auto pixbuf = GObjectHandle<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
}

}  // namespace zor::shell
