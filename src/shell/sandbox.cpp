#include "shell/sandbox.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/glib_handles.hpp"

namespace zor::shell {
namespace {

// The engine starts these two by their fixed paths, not through PATH.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

std::string bubblewrap_path() {
#ifdef ZOR_AUTOMATION
    // Test builds can point the probe elsewhere to see the start without a sandbox.
    if (const char* probe = g_getenv("ZOR_TEST_SANDBOX_BWRAP"); probe && *probe) return probe;
#endif
    return kBubblewrap;
}

// Runs bubblewrap with `arguments` and no environment; empty when it worked, else why not.
std::string run_bubblewrap(const std::string& bwrap, std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), bwrap.c_str());
    arguments.push_back(nullptr);
    char* no_environment[] = {nullptr};
    GCharHandle errors;
    GErrorHandle error;
    int status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char**>(arguments.data()), no_environment,
                      G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, errors.out(), &status,
                      error.out()))
        return error_text(error.get());
    if (g_spawn_check_wait_status(status, nullptr)) return {};
    // Its first line only: the report stays one line.
    std::string said = errors ? errors.get() : "";
    said = said.substr(0, said.find_first_of("\r\n"));
    return said.empty() ? "bubblewrap failed" : said;
}

bool session_bus_known() {
    GCharHandle address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    return address && *address.get();
}

// Installed is not enough, so the probe runs the two kinds of sandbox the engine builds (a few
// milliseconds each). Measured with this engine and Debian's bubblewrap: as root the engine's
// sandbox creates /.flatpak-info on the real root file system, after which every GLib program on
// the machine believes it runs inside Flatpak; as a user with a session bus, the engine's D-Bus
// proxy sandbox cannot create that file and the engine aborts the process.
std::string why_no_sandbox() {
    if (::geteuid() == 0) return "running as root, the engine's sandbox would write into /";
    const std::string bwrap = bubblewrap_path();
    if (!g_file_test(bwrap.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return bwrap + " is missing";
    if (!g_file_test(kDbusProxy, G_FILE_TEST_IS_EXECUTABLE))
        return std::string(kDbusProxy) + " is missing";
    // The web process: every namespace of its own (user namespaces may be forbidden).
    std::string failed =
        run_bubblewrap(bwrap, {"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev",
                               "/dev", "--proc", "/proc", "true"});
    if (!failed.empty()) return "bubblewrap cannot run here: " + failed;
    // The D-Bus proxy, started when there is a session bus: the host's root with a file on top.
    if (session_bus_known()) {
        failed = run_bubblewrap(bwrap, {"--ro-bind", "/", "/", "--ro-bind", "/dev/null",
                                        "/.flatpak-info", "--die-with-parent", "true"});
        if (!failed.empty()) return "bubblewrap cannot hold the engine's D-Bus proxy: " + failed;
    }
    return {};
}

}  // namespace

void enable_web_process_sandbox(WebKitWebContext* context) {
    const std::string why = why_no_sandbox();
    if (why.empty()) {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        return;
    }
    std::fprintf(stderr, "the web process runs without a sandbox (%s)\n", why.c_str());
}

}  // namespace zor::shell
