// The one window "main": a GTK window holding the web view that shows the interface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace zor::shell {

struct MainWindow {
    GtkWidget* window;  // owned by GTK once shown
    WebKitWebView* view;
};

MainWindow create_main_window(GtkApplication* app, WebKitWebContext* web_context,
                              const ShellSetup& setup);

}  // namespace zor::shell
