/*
 * Checks and filters the headers a page supplies for a request, then adds the headers the
 * application sets itself. Names must be HTTP tokens, and values, once trimmed, may not hold CR,
 * LF or NUL; either failure rejects the whole list. Forbidden names are dropped silently. Accept
 * and User-Agent are added only when the page gave none, and Origin is always appended last.
 */
#include "services/http/request_headers.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>

#include "config/app_config.hpp"

namespace zor::http {
namespace {

// Compares ASCII letters case-insensitively without using the locale, so "TE" matches "te" on any
// system.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Matched case-insensitively; together with the "Proxy-" and "Sec-" prefixes they make up the
// blocked names.
constexpr std::array<std::string_view, 19> kForbidden{
    "Accept-Charset",
    "Accept-Encoding",
    "Access-Control-Request-Headers",
    "Access-Control-Request-Method",
    "Connection",
    "Content-Length",
    "Cookie",
    "DNT",
    "Date",
    "Expect",
    "Host",
    "Origin",
    "Referer",
    "Set-Cookie",
    "TE",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Via",
};

// Strips only space, tab, CR and LF, and only at the two ends; blanks inside the value stay.
std::string_view trim(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return value;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return iequals(header.first, name); });
}

}  // namespace

bool is_http_token(std::string_view text) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    // Example: "X-Token" passes, "X Token" fails on the space, and an empty name fails.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return g_ascii_isalnum(c) || kSpecials.find(c) != std::string_view::npos;
    });
}

// The prefixes catch names such as "Proxy-Authorization" and "sec-fetch-mode" in any case.
bool is_forbidden_request_header(std::string_view name) {
    return std::any_of(kForbidden.begin(), kForbidden.end(),
                       [&](std::string_view forbidden) { return iequals(name, forbidden); }) ||
           istarts_with(name, "proxy-") || istarts_with(name, "sec-");
}

std::string user_agent() {
    return "orvane-autouploader/" + std::string(config::app_config().version) + " libsoup/" +
           std::to_string(soup_get_major_version()) + "." +
           std::to_string(soup_get_minor_version()) + "." +
           std::to_string(soup_get_micro_version());
}

zor::Result<HeaderList> outgoing_headers(const HeaderList& from_page) {
    HeaderList headers;
    for (const auto& [name, raw_value] : from_page) {
        if (!is_http_token(name)) return zor::fail("invalid header name: " + name);
        std::string_view value = trim(raw_value);
        // The view is three characters long so that it includes the NUL, which a plain literal
        // would end at. Because trimming comes first, a trailing CRLF is removed rather than
        // rejected.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return zor::fail("invalid header value for " + name);
        // Validation runs before this check, so a malformed forbidden header fails the list
        // instead of being dropped. Dropping Origin here leaves the appended one as the only
        // Origin.
        if (is_forbidden_request_header(name)) continue;
        headers.emplace_back(name, std::string(value));
    }
    // The search runs on the filtered list, so an Accept the page sent, in any case, keeps the
    // default out.
    if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "*/*");
    if (!has_header(headers, "User-Agent")) headers.emplace_back("User-Agent", user_agent());
    // The page's own origin, whatever the page claims.
    headers.emplace_back("Origin", std::string(config::kAppOrigin));
    return headers;
}

}  // namespace zor::http
