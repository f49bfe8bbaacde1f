#include "app/run.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/command_handler.hpp"
#include "app/context.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/ticket_store.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/http/http_operations.hpp"
#include "services/opener/opener_operations.hpp"
#include "services/path/path_operations.hpp"
#include "services/secret/secret_operations.hpp"
#include "shell/automation.hpp"
#include "shell/shell.hpp"

namespace zor::app {
namespace {

// Either variable makes the web engine open a remote inspector that runs any script in the page,
// bridge included; only a test build that was asked for automation keeps them, each only while
// it names a loopback address.
void close_remote_inspector(bool automation) {
    for (const char* name : {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER"}) {
        const char* address = g_getenv(name);
        if (automation && address && shell::loopback_inspector_address(address)) continue;
        g_unsetenv(name);
    }
}

// Test builds under automation only: end-to-end runs must not start a real browser, and a
// silent server should fail requests in seconds rather than the production 30 s.
services::UrlLauncher url_launcher([[maybe_unused]] bool automation) {
#ifdef ZOR_AUTOMATION
    const char* record = g_getenv("ZOR_TEST_OPENED_URLS");
    if (automation && record && *record) {
        return [path = std::string(record)](const std::string& url, services::LaunchDone done) {
            std::ofstream(path, std::ios::app) << url << '\n';
            done(zor::Result<void>());
        };
    }
#endif
    return services::default_url_launcher();
}

http::HttpServiceOptions http_options([[maybe_unused]] bool automation) {
    http::HttpServiceOptions options;
#ifdef ZOR_AUTOMATION
    if (const char* seconds = g_getenv("ZOR_TEST_HTTP_TIMEOUT_SECONDS"); automation && seconds) {
        const long value = std::strtol(seconds, nullptr, 10);
        if (value > 0 && value <= 300) options.io_timeout_seconds = static_cast<unsigned>(value);
    }
#endif
    return options;
}

struct Builder {
    OperationTable operations;
    bridge::CommandHandler commands;
    bool link_interception = false;
};

}  // namespace

void run() {
    const bool automation = shell::automation_requested();
    close_remote_inspector(automation);
    // Local storage lives under the program name; a fixed one keeps the session across renames.
    g_set_prgname("zor_auto_uploader");

    // 1. The shell's defaults: path utilities and resource handles.
    Builder builder;
    services::register_path_operations(builder.operations);
    // 2. URL opener, with link-click interception.
    services::register_opener_operations(builder.operations, url_launcher(automation));
    builder.link_interception = true;
    // 3. File system (also registers close_handle for the handles it opens).
    services::register_fs_operations(builder.operations);
    // 4. HTTP: one client for the life of the process.
    http::HttpService http_service(http_options(automation));
    http::register_http_operations(builder.operations, http_service);
    // 5. The session's keyring item.
    secret::SecretOperations secret_operations(secret::Keyring(), secret::stderr_warning());
    secret::register_secret_operations(builder.operations, secret_operations);
    // 6. The application command handler.
    builder.commands = handle_command;

    // 7. The application context, built on its own thread.
    Result<AppContext> context = build_context_on_thread();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::exit(101);
    }

    // 8. The application and its event loop.
    // Locals live until the process ends: std::exit does not unwind this frame.
    bridge::TicketStore tickets;
    bridge::Dispatcher dispatcher(*context->permissions, std::move(builder.operations),
                                  builder.commands, tickets, bridge::random_token());
    shell::ShellSetup setup{.config = context->config,
                            .resources = context->resources,
                            .dispatcher = &dispatcher,
                            .tickets = &tickets,
                            .link_interception = builder.link_interception,
                            .automation = automation};
    std::exit(shell::run_shell(setup));
}

}  // namespace zor::app
