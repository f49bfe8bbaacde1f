// Admission of a bridge call to a service operation, and the scope it runs with.
#pragma once

#include <string_view>

#include "common/operation.hpp"
#include "common/result.hpp"
#include "permissions/permission_set.hpp"

namespace zor::permissions {

// Keeps the grants for `operation` whose origin kind fits the calling page and one of whose
// window patterns matches `window_label`. Answers the scope to hand to the operation (for the
// file system: the grants' operation patterns followed by the service-wide ones; for HTTP and
// the opener: their address lists in allowed_urls), or "Command " + operation +
// " not allowed by ACL" when no grant remains.
zor::Result<zor::Scope> admit(const PermissionSet& set, std::string_view operation,
                              std::string_view window_label, bool from_app_origin);

}  // namespace zor::permissions
