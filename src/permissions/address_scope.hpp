// Address check of http_fetch: URL Pattern entries against a request address.
#pragma once

#include <string>
#include <string_view>

#include "common/operation.hpp"
#include "common/result.hpp"

namespace zor::permissions {

// Parses `address` as a WHATWG URL, checks it against the scope's denied then allowed URL
// entries (each parsed with URL Pattern constructor-string syntax; a missing or empty query,
// fragment, and a missing, empty or "/" path become "*"). Answers the canonical href to request
// (so that the checked URL and the one the HTTP client connects to are the same), or the
// rejection text "url not allowed on the configured scope: " + address. An address that does
// not parse is rejected with the same text.
zor::Result<std::string> check_address(const zor::Scope& scope, std::string_view address);

}  // namespace zor::permissions
