/*
 * Runs the opener service's open_external_url operation. It checks the arguments and passes the
 * address and the optional application name through the opener permission check. Only an admitted
 * address reaches the launcher, and every path ends in exactly one call to done. The default
 * launcher hands the URL to GIO's asynchronous default-handler lookup and passes the callback as a
 * heap LaunchDone, which on_launched takes back.
 */
#include "services/opener/opener_operations.hpp"

#include <gio/gio.h>

#include <optional>

#include "common/glib_handles.hpp"
#include "permissions/opener_scope.hpp"

namespace zor::services {
namespace {

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the LaunchDone allocated in default_url_launcher, so it is freed
    // after the call on either branch.
    std::unique_ptr<LaunchDone> done(static_cast<LaunchDone*>(data));
    GErrorHandle error;
    if (!g_app_info_launch_default_for_uri_finish(result, error.out()))
        return (*done)(zor::fail(error_text(error.get())));
    (*done)(zor::Result<void>());
}

}  // namespace

UrlLauncher default_url_launcher() {
    return [](const std::string& url, LaunchDone done) {
        // Asynchronous: finding and starting the handler may talk to the desktop over D-Bus.
        g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched,
                                                new LaunchDone(std::move(done)));
    };
}

void open_external_url(const OperationInput& input, const UrlLauncher& launcher,
                       OperationDone done) {
    const Json& args = input.args;
    if (!args.is_object()) return done(zor::fail("open_external_url: arguments must be an object"));
    auto url = args.find("url");
    if (url == args.end() || !url->is_string())
        return done(zor::fail("open_external_url: url must be a string"));

    std::optional<std::string> with;
    // A missing "with" and a null "with" both mean that no application was named.
    if (auto app = args.find("with"); app != args.end() && !app->is_null()) {
        if (!app->is_string()) return done(zor::fail("open_external_url: with must be a string"));
        with = app->get<std::string>();
    }

    const std::string address = url->get<std::string>();
    // The name is passed as a view into `with`, which outlives the check.
    auto admitted = permissions::check_opener(
        input.scope, address, with ? std::optional<std::string_view>(*with) : std::nullopt);
    if (!admitted) return done(zor::fail(admitted.error()));

    // A launch failure passes its text on unchanged; success is reported as a null JSON result
    // with no second value.
    launcher(address, [done = std::move(done)](zor::Result<void> launched) {
        if (!launched) return done(zor::fail(launched.error()));
        done(OperationOutput{Json(nullptr), std::nullopt});
    });
}

void register_opener_operations(OperationTable& table, UrlLauncher launcher) {
    table.add("opener", "open_external_url",
              [launcher = std::move(launcher)](OperationInput input, OperationDone done) {
                  open_external_url(input, launcher, std::move(done));
              });
}

}  // namespace zor::services
