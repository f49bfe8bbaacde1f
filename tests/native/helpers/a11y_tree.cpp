// What a screen reader is given of an application, for the end-to-end tests:
// `zor_a11y_tree PID [SECONDS]` waits until the process with that id shows an accessible
// application on the accessibility bus of the session, then prints its tree, one node a line
// ("role: name", indented two blanks per level). Exit status 1 when none showed in time.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void print_tree(AtspiAccessible* node, int depth) {
    if (depth > 64) return;
    GError* error = nullptr;
    gchar* role = atspi_accessible_get_role_name(node, &error);
    g_clear_error(&error);
    gchar* name = atspi_accessible_get_name(node, &error);
    g_clear_error(&error);
    std::printf("%s%s: %s\n", std::string(depth * 2, ' ').c_str(), role ? role : "?",
                name ? name : "");
    g_free(role);
    g_free(name);
    const gint count = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (!child) continue;
        print_tree(child, depth + 1);
        g_object_unref(child);
    }
}

AtspiAccessible* application_of(guint pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    AtspiAccessible* found = nullptr;
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, &error) == pid) found = app;
        else g_object_unref(app);
        g_clear_error(&error);
    }
    g_object_unref(desktop);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PID [SECONDS]\n", argv[0]);
        return 2;
    }
    const guint pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (atspi_init() < 0) return 1;
    for (int tenth = 0; tenth < seconds * 10; ++tenth) {
        if (AtspiAccessible* app = application_of(pid)) {
            print_tree(app, 0);
            g_object_unref(app);
            return 0;
        }
        g_usleep(100000);
    }
    std::fprintf(stderr, "no accessible application for process %u\n", pid);
    return 1;
}
