// A WHATWG URL parser (https://url.spec.whatwg.org/), written for the permission layer's address
// check and for the URL Pattern matcher.
//
// Complete for the special schemes (http, https, ws, wss, ftp, file) and for opaque-path and
// other non-special URLs, with one deliberate limitation: domains must be ASCII. A host that
// contains a non-ASCII code point (after percent-decoding) would need IDNA / UTS #46 processing
// (punycode); such hosts are rejected with an error instead ("xn--" labels written in ASCII are
// accepted as they are, without validating their punycode).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zor::url {

// The parsed URL, in the shape of the URL API's getters.
struct Url {
    std::string protocol;  // the scheme followed by ":", e.g. "https:"
    std::string username;
    std::string password;
    std::string hostname;  // the serialized host ("[::1]" for IPv6); "" when there is none
    std::string port;      // "" when absent or the scheme's default port
    std::string pathname;  // the serialized path (an opaque path as written)
    std::string search;    // "" or "?" followed by the query
    std::string hash;      // "" or "#" followed by the fragment

    // What the getters above cannot tell apart, kept so that href() is exact.
    bool has_host = false;      // the host is not null (it may be empty, as in "file:///x")
    bool opaque_path = false;   // e.g. "mailto:a@b", "javascript:void(0)"
    bool has_query = false;     // the query is not null ("http://a/?" has an empty one)
    bool has_fragment = false;  // the fragment is not null

    std::string href() const;
    std::string origin() const;  // "null" for opaque origins
    std::string scheme() const;  // protocol without the trailing ":"
};

// Parses `input` (UTF-8) against an optional base URL. Fails with a short English text.
zor::Result<Url> parse(std::string_view input, const Url* base = nullptr);

bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme, or -1.
int default_port(std::string_view scheme);

}  // namespace zor::url

// The URL record and the basic URL parser with state overrides, used by the URL Pattern
// canonicalisation algorithms. Not meant for other callers.
namespace zor::url::detail {

enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Hostname, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialized
    std::optional<int> port;
    bool opaque_path = false;
    std::string opaque;                // the path when opaque_path
    std::vector<std::string> path;     // the segments otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special_scheme(scheme); }
};

// Runs the basic URL parser. Returns false on failure. With a state override, `url` is
// modified in place as the URL setters would (a "return" without failure answers true).
bool basic_parse(std::string_view input, const Record* base, Record& url,
                 std::optional<State> state_override = std::nullopt);

std::string serialize_path(const Record& url);
std::string serialize(const Record& url, bool exclude_fragment = false);
Record to_record(const Url& url);
Url from_record(const Record& record);

// Percent-encode sets (https://url.spec.whatwg.org/#percent-encoded-bytes).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };
std::string percent_encode(std::string_view input, EncodeSet set);

// Host parsing and serialization; nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const std::array<uint16_t, 8>& address);

// Replaces invalid UTF-8 sequences by U+FFFD (what a USVString conversion does).
std::string to_valid_utf8(std::string_view input);

}  // namespace zor::url::detail
