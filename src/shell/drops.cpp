/*
 * Grants read access to paths dropped onto the view from another application by pairing the
 * engine's two drag signals through one DropWatch per view, freed together with the view.
 * drag-data-received records the local paths of the current drag, and drag-drop marks that drag as
 * dropped. Whichever signal completes the pair hands the paths to add_dropped_path and resets the
 * watch.
 */
#include "shell/drops.hpp"

#include <string>
#include <vector>

#include "common/glib_handles.hpp"
#include "permissions/dropped_paths.hpp"

namespace zor::shell {
namespace {

// The drag whose data arrived last, and whether it was dropped before its data came.
struct DropWatch {
    GObjectHandle<GdkDragContext> drag;
    std::vector<std::string> paths;
    bool dropped = false;
};

bool from_other_application(GdkDragContext* drag) {
    // Without a source widget in this process, the drag was started by another application.
    return gtk_drag_get_source_widget(drag) == nullptr;
}

void follow(DropWatch& watch, GdkDragContext* drag) {
    // A different drag context discards the previous drag's paths and dropped flag; the same drag
    // keeps them.
    if (watch.drag.get() == drag) return;
    watch = DropWatch{};
    watch.drag = GObjectHandle<GdkDragContext>::retain(drag);
}

void grant(DropWatch& watch) {
    for (auto& path : watch.paths) permissions::add_dropped_path(std::move(path));
    watch = DropWatch{};
}

void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer user_data) {
    auto& watch = *static_cast<DropWatch*>(user_data);
    if (!from_other_application(drag)) return;
    follow(watch, drag);
    // Each delivery replaces the earlier list, so repeated data during motion leaves only the
    // latest.
    watch.paths.clear();
    GStrvHandle uris(gtk_selection_data_get_uris(data));
    for (char** uri = uris.get(); uri && *uri; ++uri) {
        // A URI that does not name a local file gives null and is skipped.
        GCharHandle path(g_filename_from_uri(*uri, nullptr, nullptr));
        if (path) watch.paths.emplace_back(path.get());
    }
    if (watch.dropped) grant(watch);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer user_data) {
    auto& watch = *static_cast<DropWatch*>(user_data);
    if (from_other_application(drag)) {
        follow(watch, drag);
        // The engine normally has the data from the motion; if not, it is granted on arrival.
        watch.dropped = true;
        if (!watch.paths.empty()) grant(watch);
    }
    return FALSE;  // the engine performs the drop itself
}

}  // namespace

void watch_drops(WebKitWebView* view) {
    auto* watch = new DropWatch{};
    g_object_set_data_full(G_OBJECT(view), "zor-drop-watch", watch,
                           [](gpointer data) { delete static_cast<DropWatch*>(data); });
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), watch);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), watch);
}

}  // namespace zor::shell
