/*
 * Validates the compiled-in configuration and permission set, and packs pointers to them, with the
 * embedded resources, into an AppContext. The first failed check is returned and the later ones
 * are skipped. build_context_on_thread runs the same work on a new thread with an 8 MiB stack,
 * joins it, and returns what that thread stored.
 */
#include "app/context.hpp"

#include <glib.h>
#include <pthread.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>

#include "common/glib_handles.hpp"

namespace zor::app {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

Result<void> validate_version(std::string_view version) {
    // Built once, on the first call. "1.2.3-rc.1+b.5" matches; "01.2.3" fails on the leading zero,
    // and "1.2" fails on the missing patch number.
    static const std::regex semver(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
    if (!std::regex_match(version.begin(), version.end(), semver))
        return fail("version `" + std::string(version) + "` is not a semantic version");
    return {};
}

Result<void> validate_url(std::string_view url) {
    GErrorHandle error;
    // The string copy gives GLib a NUL-terminated buffer; the parsed URI is only checked, then
    // released.
    GUri* parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, error.out());
    if (!parsed) return fail("invalid development server url: " + error_text(error.get()));
    g_uri_unref(parsed);
    return {};
}

// A window pattern is a glob over the label: it must be non-empty with balanced classes.
bool valid_window_pattern(std::string_view pattern) {
    if (pattern.empty()) return false;
    // Only brackets are checked, and classes cannot nest: "a[bc]*" passes, "[[a]]" fails at its
    // second '[', "a]" fails at the stray ']', and "[a" fails at the end.
    bool in_class = false;
    for (char c : pattern) {
        if (c == '[') {
            if (in_class) return false;
            in_class = true;
        } else if (c == ']') {
            if (!in_class) return false;
            in_class = false;
        }
    }
    return !in_class;
}

struct ThreadResult {
    std::optional<Result<AppContext>> result;
};

void* context_thread(void* data) {
    pthread_setname_np(pthread_self(), "gen-context");
    // Writes into the caller's ThreadResult, which the caller reads only after pthread_join.
    static_cast<ThreadResult*>(data)->result.emplace(build_context());
    return nullptr;
}

}  // namespace

Result<AppContext> build_context() {
    const config::AppConfig& config = config::app_config();
    if (auto ok = validate_version(config.version); !ok) return fail(ok.error());
    if (auto ok = validate_url(config.dev_url); !ok) return fail(ok.error());
    const permissions::PermissionSet& permissions = permissions::permission_set();
    for (const auto& grant : permissions.grants)
        for (const auto& window : grant.windows)
            if (!valid_window_pattern(window))
                return fail("invalid window pattern `" + window + "` in the permission set");
    return AppContext{&config, &permissions, &resources::embedded_resources()};
}

Result<AppContext> build_context_on_thread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackBytes);
    ThreadResult outcome;
    pthread_t thread;
    const int status = pthread_create(&thread, &attributes, context_thread, &outcome);
    pthread_attr_destroy(&attributes);
    // pthread_create returns the error number instead of setting errno, hence strerror(status).
    if (status != 0)
        return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(status));
    pthread_join(thread, nullptr);
    if (!outcome.result) return fail("the context thread ended without a result");
    return std::move(*outcome.result);
}

}  // namespace zor::app
