#pragma once

namespace zor::shell {

// The icon theme's application icon, when installed, becomes the default icon of every window;
// otherwise the 32x32 icon carried in the executable.
void set_default_window_icon();

}  // namespace zor::shell
