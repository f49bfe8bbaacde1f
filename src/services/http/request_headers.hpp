// The header list that goes on the wire for a page's request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zor::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// RFC 9110 token: what a header name or a method may consist of.
bool is_http_token(std::string_view text);

// Headers a web page may not set; they are dropped silently, as a browser would.
bool is_forbidden_request_header(std::string_view name);

// "orvane-autouploader/<version> libsoup/<major.minor.micro>".
std::string user_agent();

// Drops forbidden headers and adds Accept, User-Agent and the application's Origin (replacing any
// the caller sent). Content-Length is left to the sender. Fails on a name that is not an HTTP token
// or a value holding CR, LF or NUL (values are trimmed of surrounding blanks first).
zor::Result<HeaderList> outgoing_headers(const HeaderList& from_page);

}  // namespace zor::http
