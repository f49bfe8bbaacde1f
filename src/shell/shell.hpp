// The window system side: the application object, the main window and its web view.
#pragma once

#include <string>

#include "app/context.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/ticket_store.hpp"

namespace zor::shell {

struct ShellSetup {
    const app::AppContext* context;
    bridge::Dispatcher* dispatcher;
    bridge::TicketStore* tickets;
    bool link_interception;
    bool automation;  // driven by a WebDriver session (test builds only)
};

// Creates the application object and runs its event loop; answers the process exit status.
int run_shell(const ShellSetup& setup);

}  // namespace zor::shell
