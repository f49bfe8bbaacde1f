// Runs the URL Pattern conformance cases of web-platform-tests (urlpatterntestdata.json) the way
// WPT's urlpattern harness does: construction (or its TypeError), the component pattern strings,
// test() and exec() with its groups.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "url/url_pattern.hpp"

namespace {

using nlohmann::json;
using zor::url::UrlPattern;
using zor::url::UrlPatternInit;
using zor::url::UrlPatternOptions;
using zor::url::UrlPatternResult;

// Cases this implementation does not pass, keyed by the pattern and inputs as in WPT's test
// names, each with the reason.
const std::map<std::string, std::string> kExpectedFailures = {
#include "url_pattern_expected_failures.inc"
};

// JSON text may hold lone UTF-16 surrogate escapes; a USVString turns each into U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
    std::string out;
    auto hex4 = [&](size_t at) -> int {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        int v = 0;
        for (size_t k = at + 2; k < at + 6; ++k) {
            char c = text[k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    for (size_t i = 0; i < text.size();) {
        // A backslash as the last character is copied as it stands.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        int v = hex4(i);
        if (v < 0) {  // another escape: copy both characters
            out += text.substr(i, 2);
            i += 2;
            continue;
        }
        if (v >= 0xD800 && v <= 0xDBFF) {
            int low = hex4(i + 6);
            // A high surrogate followed by a low one is a valid pair and is kept as both escapes.
            // A high surrogate with anything else after it is replaced by itself alone, and the
            // following text is examined on the next pass.
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out += text.substr(i, 12);
                i += 12;
                continue;
            }
            out += "\\uFFFD";
            i += 6;
            continue;
        }
        if (v >= 0xDC00 && v <= 0xDFFF) {
            out += "\\uFFFD";
            i += 6;
            continue;
        }
        out += text.substr(i, 6);
        i += 6;
    }
    return out;
}

// Reads the whole data file as bytes, then parses it after the surrogate pass, since the parser
// would reject lone surrogates.
json load_cases() {
    std::ifstream file(std::string(ZOR_TESTDATA_DIR) + "/urlpattern/urlpatterntestdata.json",
                       std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return json::parse(replace_lone_surrogates(buffer.str()));
}

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

// Copies only the keys present in the dictionary, so absent components stay nullopt, unlike
// components given as "". A non-string value throws, and run_case's caller turns that into a case
// failure.
UrlPatternInit init_from(const json& j) {
    UrlPatternInit init;
    auto take = [&](const char* key, std::optional<std::string>& into) {
        if (j.contains(key)) into = j[key].get<std::string>();
    };
    take("protocol", init.protocol);
    take("username", init.username);
    take("password", init.password);
    take("hostname", init.hostname);
    take("port", init.port);
    take("pathname", init.pathname);
    take("search", init.search);
    take("hash", init.hash);
    take("baseURL", init.base_url);
    return init;
}

const std::string& pattern_component(const UrlPattern& p, const std::string& name) {
    return p.component(name)->pattern_string;
}

const zor::url::UrlPatternComponentResult& result_component(const UrlPatternResult& r,
                                                            const std::string& name) {
    if (name == "protocol") return r.protocol;
    if (name == "username") return r.username;
    if (name == "password") return r.password;
    if (name == "hostname") return r.hostname;
    if (name == "port") return r.port;
    if (name == "pathname") return r.pathname;
    if (name == "search") return r.search;
    return r.hash;
}

// The URL API getters that WPT's harness reads from the base URL for default expectations.
std::string base_getter(const zor::url::Url& url, const std::string& component) {
    if (component == "protocol") return url.scheme();
    if (component == "hostname") return url.hostname;
    if (component == "port") return url.port;
    if (component == "pathname") return url.pathname;
    if (component == "search") return url.search.empty() ? "" : url.search.substr(1);
    if (component == "hash") return url.hash.empty() ? "" : url.hash.substr(1);
    return "";
}

// Runs one case; answers "" when it passes, otherwise what went wrong.
std::string run_case(const json& entry) {
    const json& args = entry["pattern"];
    // An "expected_obj" of "error" means construction must fail, either by the recorded TypeError
    // or by a failed Result.
    const bool expect_error = entry.contains("expected_obj") && entry["expected_obj"] == "error";

    // Construction, with the same overloads as the URLPattern constructor.
    zor::Result<UrlPattern> pattern = zor::fail("not constructed");
    bool constructor_type_error = false;
    UrlPatternOptions options;
    auto read_options = [&](const json& o) {
        if (o.is_object() && o.contains("ignoreCase")) options.ignore_case = o["ignoreCase"].get<bool>();
    };
    // Mirrors the constructor overloads: no arguments gives an empty init; a string takes an
    // optional base string and then options; a dictionary takes optional options. A dictionary
    // followed by a base string is a TypeError, so it is only recorded and never built.
    if (args.empty()) {
        pattern = UrlPattern::create(UrlPatternInit{});
    } else if (args[0].is_string()) {
        std::optional<std::string> base;
        if (args.size() > 1 && args[1].is_string()) {
            base = args[1].get<std::string>();
            if (args.size() > 2) read_options(args[2]);
        } else if (args.size() > 1) {
            read_options(args[1]);
        }
        pattern = UrlPattern::parse(args[0].get<std::string>(),
                                    base ? std::optional<std::string_view>(*base) : std::nullopt, options);
    } else {
        if (args.size() > 1 && args[1].is_string()) {
            constructor_type_error = true;  // a base URL beside an init dictionary
        } else {
            if (args.size() > 1) read_options(args[1]);
            pattern = UrlPattern::create(init_from(args[0]), options);
        }
    }
    if (expect_error) {
        if (constructor_type_error || !pattern.ok()) return "";
        return "constructed, expected an error";
    }
    // A dictionary-plus-base case that is not expected to fail cannot be run through this API.
    if (constructor_type_error) return "harness: unexpected base URL with an init dictionary";
    if (!pattern.ok()) return "construction failed: " + pattern.error();

    // Component pattern strings.
    const json expected_obj = entry.value("expected_obj", json::object());
    std::set<std::string> exactly_empty;
    if (entry.contains("exactly_empty_components"))
        for (const auto& c : entry["exactly_empty_components"]) exactly_empty.insert(c.get<std::string>());
    // The base URL comes from the dictionary's "baseURL" or from a string second argument. When it
    // does not parse, there is no base, and defaults fall through to "*".
    std::optional<zor::url::Url> base_url;
    if (!args.empty() && args[0].is_object() && args[0].contains("baseURL")) {
        auto b = zor::url::parse(args[0]["baseURL"].get<std::string>());
        if (b) base_url = *b;
    } else if (args.size() > 1 && args[1].is_string()) {
        auto b = zor::url::parse(args[1].get<std::string>());
        if (b) base_url = *b;
    }
    static const std::map<std::string, std::vector<std::string>> kEarlier = {
        {"protocol", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"username", {}},
        {"password", {}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
    };
    // The expected pattern string is chosen in this order: an explicit expected_obj value; "" for
    // listed exactly-empty components; a non-empty init value as given; "*" when an earlier
    // component is present; the base URL's value, except for username and password; and "*"
    // otherwise.
    for (const std::string component : kComponents) {
        std::string expected;
        if (expected_obj.contains(component)) {
            expected = expected_obj[component].get<std::string>();
        } else if (exactly_empty.count(component)) {
            expected = "";
        } else if (!args.empty() && args[0].is_object() && args[0].contains(component) &&
                   !args[0][component].get<std::string>().empty()) {
            // An empty init value is not used here and falls through to the later rules.
            expected = args[0][component].get<std::string>();
        } else if (!args.empty() && args[0].is_object() &&
                   std::any_of(kEarlier.at(component).begin(), kEarlier.at(component).end(),
                               [&](const std::string& c) { return args[0].contains(c); })) {
            expected = "*";
        } else if (base_url && component != "username" && component != "password") {
            expected = base_getter(*base_url, component);
        } else {
            expected = "*";
        }
        const std::string actual = pattern_component(*pattern, component);
        if (actual != expected)
            return "pattern." + component + " is '" + actual + "', expected '" + expected + "'";
    }

    // test() and exec().
    if (!entry.contains("inputs")) return "";
    const json& inputs = entry["inputs"];
    const json& expected_match = entry["expected_match"];
    // The "error" expectation counts as met only for a dictionary input followed by a further
    // input (a base URL), the one shape that makes test() throw.
    if (expected_match.is_string() && expected_match == "error") {
        // Only an init dictionary together with a base URL makes test() throw.
        if (!inputs.empty() && inputs[0].is_object() && inputs.size() > 1) return "";
        return "harness: expected a test() error that this API cannot raise";
    }
    std::optional<UrlPatternResult> exec;
    bool tested;
    // Inputs take the same shapes as the constructor arguments: none, a string with an optional
    // base string, or a dictionary.
    if (inputs.empty()) {
        tested = pattern->test(UrlPatternInit{});
        exec = pattern->exec(UrlPatternInit{});
    } else if (inputs[0].is_string()) {
        std::optional<std::string> base;
        if (inputs.size() > 1) base = inputs[1].get<std::string>();
        auto b = base ? std::optional<std::string_view>(*base) : std::nullopt;
        tested = pattern->test(inputs[0].get<std::string>(), b);
        exec = pattern->exec(inputs[0].get<std::string>(), b);
    } else {
        tested = pattern->test(init_from(inputs[0]));
        exec = pattern->exec(init_from(inputs[0]));
    }
    // A null expected_match means no match is expected, and any other value means a match is
    // expected.
    const bool expected_test = !expected_match.is_null();
    if (tested != expected_test) return std::string("test() answered ") + (tested ? "true" : "false");
    // exec() must produce a result exactly when test() answers true.
    if (exec.has_value() != expected_test) return "exec() disagrees with test()";
    if (!expected_test) return "";

    for (const std::string component : kComponents) {
        json expected;
        if (expected_match.contains(component)) {
            expected = expected_match[component];
        } else {
            // A component missing from expected_match expects an empty input with groups {"0":
            // ""}, or with no groups when the component is listed as exactly empty.
            expected = {{"input", ""}, {"groups", json::object()}};
            if (!exactly_empty.count(component)) expected["groups"]["0"] = "";
        }
        const auto& actual = result_component(*exec, component);
        if (actual.input != expected["input"].get<std::string>())
            return "exec()." + component + ".input is '" + actual.input + "', expected '" +
                   expected["input"].get<std::string>() + "'";
        json groups = json::object();
        // Unmatched groups become null so the comparison matches the JSON expectations. JSON
        // object comparison ignores key order.
        for (const auto& [name, value] : actual.groups) groups[name] = value ? json(*value) : json(nullptr);
        if (groups != expected["groups"])
            return "exec()." + component + ".groups is " + groups.dump() + ", expected " +
                   expected["groups"].dump();
    }
    return "";
}

// These names are the keys of kExpectedFailures, so they must be formed the same way. Missing
// inputs print as null.
std::string case_name(const json& entry) {
    return "Pattern: " + entry["pattern"].dump() + " Inputs: " + entry.value("inputs", json()).dump();
}

TEST(UrlPatternConformance, WptTestData) {
    const json cases = load_cases();
    // Requiring more than 300 cases catches a wrong or truncated data file before every case is
    // checked.
    ASSERT_GT(cases.size(), 300u);
    int passed = 0, expected_failures = 0;
    std::set<std::string> failed_names, all_names;
    for (const auto& entry : cases) {
        const std::string name = case_name(entry);
        all_names.insert(name);
        std::string problem;
        // An exception, such as a JSON type error on unexpected data, becomes this case's failure
        // text instead of ending the loop.
        try {
            problem = run_case(entry);
        } catch (const std::exception& e) {
            problem = std::string("exception: ") + e.what();
        }
        // Listed failures are only counted, but a listed case that passes is reported, which keeps
        // the list current.
        const bool listed = kExpectedFailures.count(name) > 0;
        if (problem.empty()) {
            ++passed;
            EXPECT_FALSE(listed) << "listed as an expected failure but passes: " << name;
        } else {
            failed_names.insert(name);
            if (listed) ++expected_failures;
            else ADD_FAILURE() << name << "\n  " << problem;
        }
    }
    // Reports list entries whose names match no case in the data.
    for (const auto& [name, reason] : kExpectedFailures)
        EXPECT_TRUE(all_names.count(name)) << "expected failure not in the data: " << name;
    std::cout << "URL Pattern conformance: " << passed << " of " << cases.size() << " cases pass, "
              << expected_failures << " expected failures\n";
}

}  // namespace
