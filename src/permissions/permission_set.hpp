// The permission set: which operations the interface may call, and what they may reach.
#pragma once

#include <string>
#include <vector>

#include "common/operation.hpp"

namespace zor::permissions {

// Whether a grant applies to pages from the application's own origin or to other pages.
enum class OriginKind { Local, Remote };

struct Grant {
    std::string service;               // "fs", "path", "resources", "http", "opener", "secret"
    std::string operation;             // the name called on the bridge
    std::vector<std::string> windows;  // globs over the whole window label, case-sensitive
    OriginKind origin = OriginKind::Local;
    // Operation patterns (file-system grants only); they come before the service-wide ones.
    std::vector<zor::PathEntry> allowed_paths;
    std::vector<zor::PathEntry> denied_paths;
};

struct PermissionSet {
    std::vector<Grant> grants;
    std::vector<zor::PathEntry> fs_allowed;
    std::vector<zor::PathEntry> fs_denied;
    std::vector<std::string> http_allowed;  // URL Pattern entries, checked by check_address
    std::vector<std::string> http_denied;
    std::vector<std::string> opener_allowed;  // globs, checked by check_opener
    std::vector<std::string> opener_denied;
};

// The set compiled into the program; read-only for the life of the process.
const PermissionSet& permission_set();

// The set for a build that talks to the substitute service on this machine (`local_service`,
// which adds its two loopback addresses) or to the production service (HTTPS only).
PermissionSet build_permission_set(bool local_service);

}  // namespace zor::permissions
