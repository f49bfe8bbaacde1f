// open_external_url: hands an admitted address to the desktop's default handler.
#pragma once

#include <functional>
#include <string>

#include "common/operation.hpp"
#include "common/result.hpp"

namespace zor::services {

using LaunchDone = std::function<void(zor::Result<void>)>;
// Opens `url` with some application and reports the outcome once, on the main context.
using UrlLauncher = std::function<void(const std::string& url, LaunchDone done)>;

// The desktop's default handler for the address's scheme.
UrlLauncher default_url_launcher();

// args {url, with?: string|null}: the opener check first; nothing is launched when it fails.
void open_external_url(const OperationInput& input, const UrlLauncher& launcher,
                       OperationDone done);

void register_opener_operations(OperationTable& table,
                                UrlLauncher launcher = default_url_launcher());

}  // namespace zor::services
