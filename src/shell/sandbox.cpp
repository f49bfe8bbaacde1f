#include "shell/sandbox.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/glib_handles.hpp"

namespace zor::shell {
namespace {

// The engine starts these two by their fixed paths, not through PATH.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
// The engine's own switch: with it set, the engine never builds the sandbox whatever it is told.
constexpr const char* kEngineOptOut = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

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

// The engine reads this address's text as it stands: with a session bus at "unix:path=", it binds
// the rest's folder (up to the last "/") at the same place in its D-Bus proxy's sandbox and then
// lays /.flatpak-info over that sandbox's root. Measured with this engine: when that folder is
// missing, or is the root itself (unix:path=/nonexistent, the usual way to keep a program off
// every bus), the proxy's sandbox cannot be built and the engine aborts the whole process.
std::optional<std::string> proxied_bus_folder() {
    constexpr std::string_view kPathAddress = "unix:path=";
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !g_str_has_prefix(address, kPathAddress.data())) return std::nullopt;
    GCharHandle folder(g_path_get_dirname(address + kPathAddress.size()));
    return std::string(folder.get());
}

// Only what decides whether the engine's sandbox can run. Measured with this engine and Debian's
// bubblewrap: as root the engine's sandbox creates /.flatpak-info on the real root file system,
// after which every GLib program on the machine believes it runs inside Flatpak, so root never
// gets it. A normal user gets it, with or without a session bus: the engine then starts the web
// process and its D-Bus proxy each under bubblewrap.
std::string why_no_sandbox() {
    if (::geteuid() == 0) return "running as root, the engine's sandbox would write into /";
    // As the engine reads it: set to anything but "0" (even to nothing), the sandbox is off.
    if (const char* opt_out = g_getenv(kEngineOptOut); opt_out && std::string_view(opt_out) != "0")
        return std::string(kEngineOptOut) + " is set";
    const std::string bwrap = bubblewrap_path();
    if (!g_file_test(bwrap.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return bwrap + " is missing";
    if (!g_file_test(kDbusProxy, G_FILE_TEST_IS_EXECUTABLE))
        return std::string(kDbusProxy) + " is missing";
    // Every namespace of its own, as the engine asks for: the system may forbid user namespaces.
    std::string failed =
        run_bubblewrap(bwrap, {"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev",
                               "/dev", "--proc", "/proc", "true"});
    if (!failed.empty()) return "bubblewrap cannot run here: " + failed;
    // The proxy's sandbox as far as it can fail: an empty root, the bus's folder bound into it,
    // then the file on top (and just enough of the system to run `true` in it).
    if (const auto folder = proxied_bus_folder()) {
        failed = run_bubblewrap(
            bwrap, {"--die-with-parent", "--ro-bind", "/usr", "/usr", "--ro-bind-try", "/lib",
                    "/lib", "--ro-bind-try", "/lib64", "/lib64", "--bind", folder->c_str(),
                    folder->c_str(), "--ro-bind", "/dev/null", "/.flatpak-info", "/usr/bin/true"});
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
