// URL Pattern (https://urlpattern.spec.whatwg.org/): constructor-string parsing, pattern-string
// parsing and compilation, canonicalisation of components, and matching.
//
// Matching: components without custom regexp groups are matched directly against their part
// list (no regular expression engine, no recursion proportional to the input's length), which
// is what test() uses for them. Components with regexp groups, and exec() in general, use
// std::regex with the ECMAScript grammar on UTF-8 bytes. Its limits compared with JavaScript's
// RegExp with the "v" flag: no lookbehind, no named groups, no \p{...} or \u{...} escapes, no
// "v"-mode class syntax, and "." matches one byte rather than one code point (named groups are
// rewritten to plain groups). Because std::regex recurses per input character, a component
// longer than 16 KiB never matches where std::regex would be needed (fails closed). Hosts that
// need IDNA are refused (see whatwg_url.hpp).
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "url/whatwg_url.hpp"

namespace zor::url {

// The URLPatternInit dictionary: absent members are nullopt.
struct UrlPatternInit {
    std::optional<std::string> protocol, username, password, hostname, port, pathname, search,
        hash, base_url;
};

struct UrlPatternOptions {
    bool ignore_case = false;
};

struct UrlPatternComponentResult {
    std::string input;
    // Group name and value, in group order; nullopt where the group did not participate.
    std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
    UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

namespace detail {

struct Part {
    enum class Type { FixedText, Regexp, SegmentWildcard, FullWildcard };
    enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };
    Type type = Type::FixedText;
    std::string value;
    Modifier modifier = Modifier::None;
    std::string name, prefix, suffix;
};

struct Component {
    std::string pattern_string;
    std::string regexp_source;
    std::regex regexp;
    std::vector<std::string> group_names;
    std::vector<Part> parts;
    bool has_regexp_groups = false;
    char delimiter = 0;  // the segment delimiter ('/', '.', or 0 for none)
    bool ignore_case = false;
};

}  // namespace detail

class UrlPattern {
public:
    // The constructor-string form: new URLPattern(constructor_string, base_url, options).
    static zor::Result<UrlPattern> parse(std::string_view constructor_string,
                                         std::optional<std::string_view> base_url = {},
                                         UrlPatternOptions options = {});
    // The init-dictionary form: new URLPattern(init, options).
    static zor::Result<UrlPattern> create(const UrlPatternInit& init, UrlPatternOptions options = {});

    bool test(const Url& url) const;
    // A URL string (relative to base_url when given); false when it does not parse.
    bool test(std::string_view input, std::optional<std::string_view> base_url = {}) const;
    // The dictionary form; false when its members cannot be canonicalised.
    bool test(const UrlPatternInit& input) const;

    std::optional<UrlPatternResult> exec(const Url& url) const;
    std::optional<UrlPatternResult> exec(std::string_view input,
                                         std::optional<std::string_view> base_url = {}) const;
    std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

    const std::string& protocol() const { return protocol_.pattern_string; }
    const std::string& username() const { return username_.pattern_string; }
    const std::string& password() const { return password_.pattern_string; }
    const std::string& hostname() const { return hostname_.pattern_string; }
    const std::string& port() const { return port_.pattern_string; }
    const std::string& pathname() const { return pathname_.pattern_string; }
    const std::string& search() const { return search_.pattern_string; }
    const std::string& hash() const { return hash_.pattern_string; }
    bool has_regexp_groups() const;

    // The generated regular expression of a component ("protocol", "pathname", ...), for tests.
    const detail::Component* component(std::string_view name) const;

private:
    struct Inputs {
        std::string protocol, username, password, hostname, port, pathname, search, hash;
    };
    static Inputs inputs_of(const Url& url);
    bool test_inputs(const Inputs& in) const;
    std::optional<UrlPatternResult> exec_inputs(const Inputs& in) const;

    detail::Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// The constructor string parser on its own (parse a constructor string), for tests.
zor::Result<UrlPatternInit> parse_constructor_string(std::string_view input);

}  // namespace zor::url
