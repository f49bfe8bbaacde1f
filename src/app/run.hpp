#pragma once

namespace zor::app {

// Starts the application and runs its event loop; the process ends with the loop.
[[noreturn]] void run();

}  // namespace zor::app
