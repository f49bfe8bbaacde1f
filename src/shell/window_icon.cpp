#include "shell/window_icon.hpp"

#include <gtk/gtk.h>

#include <cstdint>

#include "common/glib_handles.hpp"

namespace zor::shell {

extern const std::uint8_t kWindowIconRgba[4096];

void set_default_window_icon() {
    auto pixbuf = GObjectHandle<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
}

}  // namespace zor::shell
