#pragma once

namespace zor::shell {

// Follows the desktop's light or dark preference through the settings portal, when one answers.
void follow_desktop_theme();

}  // namespace zor::shell
