// Files and folders dropped on the web view from another application become readable.
#pragma once

#include <webkit2/webkit2.h>

namespace zor::shell {

// The engine asks for a drag's data while it merely moves over the view, for drags the page
// starts itself and for drags later cancelled, so data alone grants nothing: only a drop
// (`drag-drop`) of a drag from another application (no source widget of ours) does.
void watch_drops(WebKitWebView* view);

}  // namespace zor::shell
