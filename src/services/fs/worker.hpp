// Runs blocking file work off the main thread and answers on the calling thread's main context.
#pragma once

#include <functional>

#include "common/operation.hpp"

namespace zor::services::fs {

// Runs `work` on a GLib worker thread; `done` receives its result on the thread-default main
// context of the caller (the main thread for bridge calls). An exception thrown by `work`
// becomes an error text.
void run_in_worker(std::function<zor::Result<zor::OperationOutput>()> work,
                   zor::OperationDone done);

}  // namespace zor::services::fs
