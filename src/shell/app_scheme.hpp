// Serves the embedded interface under the application origin.
#pragma once

#include <webkit2/webkit2.h>

#include "resources/resource_table.hpp"

namespace zor::shell {

void register_app_scheme(WebKitWebContext* context, const resources::ResourceTable& table);

}  // namespace zor::shell
