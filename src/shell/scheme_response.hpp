// Finishing a custom-scheme request with a status, headers and a body.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "common/glib_handles.hpp"

namespace zor::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void finish_request(WebKitURISchemeRequest* request, int status, const HeaderList& headers,
                    Bytes body);

}  // namespace zor::shell
