// The application context: configuration, permission set and resource table, built once at start.
#pragma once

#include "common/result.hpp"
#include "config/app_config.hpp"
#include "permissions/permission_set.hpp"
#include "resources/resource_table.hpp"

namespace zor::app {

struct AppContext {
    const config::AppConfig* config;
    const permissions::PermissionSet* permissions;
    const resources::ResourceTable* resources;
};

// Validates every compiled-in value; a failure here ends start-up.
Result<AppContext> build_context();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
Result<AppContext> build_context_on_thread();

}  // namespace zor::app
