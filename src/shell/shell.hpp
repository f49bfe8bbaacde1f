// The window system side: the application object, the main window and its web view.
#pragma once

#include <string>

#include "bridge/dispatcher.hpp"
#include "bridge/ticket_store.hpp"
#include "config/app_config.hpp"
#include "resources/resource_table.hpp"

namespace zor::shell {

struct ShellSetup {
    const config::AppConfig* config;
    const resources::ResourceTable* resources;  // served under the application origin
    bridge::Dispatcher* dispatcher;
    bridge::TicketStore* tickets;
    bool link_interception;
    bool automation;  // driven by a WebDriver session (test builds only)
};

// Creates the application object and runs its event loop; answers the process exit status.
int run_shell(const ShellSetup& setup);

}  // namespace zor::shell
