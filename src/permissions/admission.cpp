/*
 * Decides whether a bridge call may run an operation and builds the scope it runs with. Every
 * grant naming the operation, with the caller's origin kind and a window pattern matching the
 * label, adds its own path lists. The service of the last matching grant then picks the
 * service-wide lists to add: file-system paths and drop reachability, or the HTTP or opener
 * address lists.
 */
#include "permissions/admission.hpp"

#include <string>

#include "permissions/dropped_paths.hpp"
#include "permissions/glob.hpp"

namespace zor::permissions {
namespace {

bool window_matches(const Grant& grant, std::string_view label) {
    // Window patterns are case-sensitive text globs: "main" matches only that label, and "*"
    // matches any label.
    for (const auto& pattern : grant.windows)
        if (text_glob_match(pattern, label)) return true;
    return false;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

zor::Result<zor::Scope> admit(const PermissionSet& set, std::string_view operation,
                              std::string_view window_label, bool from_app_origin) {
    const OriginKind origin = from_app_origin ? OriginKind::Local : OriginKind::Remote;
    zor::Scope scope;
    const Grant* admitted = nullptr;
    for (const auto& grant : set.grants) {
        if (grant.operation != operation || grant.origin != origin) continue;
        if (!window_matches(grant, window_label)) continue;
        // With several matching grants, the last one decides the service below.
        admitted = &grant;
        append(scope.allowed_paths, grant.allowed_paths);
        append(scope.denied_paths, grant.denied_paths);
    }
    if (!admitted) return zor::fail("Command " + std::string(operation) + " not allowed by ACL");

    if (admitted->service == "fs") {
        // Operations with patterns of their own (the writes) stay inside them: the service-wide
        // patterns would otherwise let the page write into the game's prefix, where the game
        // loads code from.
        if (scope.allowed_paths.empty()) append(scope.allowed_paths, set.fs_allowed);
        append(scope.denied_paths, set.fs_denied);
        scope.reaches_drops = drops_reachable_for(operation);
    } else if (admitted->service == "http") {
        append(scope.allowed_urls, set.http_allowed);
        append(scope.denied_urls, set.http_denied);
    } else if (admitted->service == "opener") {
        append(scope.allowed_urls, set.opener_allowed);
        append(scope.denied_urls, set.opener_denied);
    }
    // For services other than fs, http and opener, the scope holds only the grants' own path
    // lists.
    return scope;
}

}  // namespace zor::permissions
