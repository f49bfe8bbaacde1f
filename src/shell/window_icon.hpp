#pragma once

namespace zor::shell {

// The 32x32 icon carried in the executable becomes the default icon of every window.
void set_default_window_icon();

}  // namespace zor::shell
