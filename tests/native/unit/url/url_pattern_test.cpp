// URL Pattern: the product's entries, the constructor string parser, and the agreement of the
// direct part-list matcher (test()) with the generated regular expressions (exec()).
#include <gtest/gtest.h>

#include <random>

#include "url/url_pattern.hpp"

namespace {

using zor::url::UrlPattern;

TEST(UrlPattern, ProductEntriesCompile) {
    auto local = UrlPattern::parse("http://localhost:3000/**");
    ASSERT_TRUE(local.ok()) << local.error();
    EXPECT_EQ(local->protocol(), "http");
    EXPECT_EQ(local->hostname(), "localhost");
    EXPECT_EQ(local->port(), "3000");
    EXPECT_EQ(local->pathname(), "/**");
    EXPECT_EQ(local->username(), "*");
    EXPECT_EQ(local->search(), "*");
    EXPECT_EQ(local->component("pathname")->regexp_source, "^(?:\\/((?:.*)(?:\\/(?:.*))*))?$");

    auto any_https = UrlPattern::parse("https://**");
    ASSERT_TRUE(any_https.ok()) << any_https.error();
    EXPECT_EQ(any_https->hostname(), "**");
    // A pattern with a host but no port gets port "", which matches the scheme's default port.
    // That is why ":443" matches for https below while ":8443" does not.
    EXPECT_EQ(any_https->port(), "");
    EXPECT_EQ(any_https->pathname(), "*");
    EXPECT_TRUE(any_https->test("https://stats.orvane.gg/api/x?y#z"));
    EXPECT_TRUE(any_https->test("https://x:443/"));
    EXPECT_FALSE(any_https->test("https://x:8443/"));
    EXPECT_FALSE(any_https->test("http://x/"));
}

TEST(UrlPattern, ConstructorStringParts) {
    // ":pw" and ":b" are named groups, so the separators ":" and "?" must be escaped there.
    auto init = zor::url::parse_constructor_string("https://user\\:pw@example.com:8080/a/:b\\?q=1#h");
    ASSERT_TRUE(init.ok());
    EXPECT_EQ(init->protocol, "https");
    EXPECT_EQ(init->username, "user");
    EXPECT_EQ(init->password, "pw");
    EXPECT_EQ(init->hostname, "example.com");
    EXPECT_EQ(init->port, "8080");
    EXPECT_EQ(init->pathname, "/a/:b");
    EXPECT_EQ(init->search, "q=1");
    EXPECT_EQ(init->hash, "h");

    // Without the escapes, the same separators are read as group syntax, and the string splits
    // differently.
    auto groups = zor::url::parse_constructor_string("https://user:pw@example.com/a/:b?q=1");
    ASSERT_TRUE(groups.ok());
    EXPECT_EQ(groups->username, "user:pw");     // a username pattern with a group "pw"
    EXPECT_EQ(groups->pathname, "/a/:b?q=1");   // "?" is the modifier of ":b"
    EXPECT_FALSE(groups->search.has_value());

    auto bare = zor::url::parse_constructor_string("https://example.com");
    ASSERT_TRUE(bare.ok());
    // A URL with no explicit port gives port "", and components after the host that are not
    // written stay unset.
    EXPECT_EQ(bare->port, "");
    EXPECT_FALSE(bare->pathname.has_value());
    EXPECT_FALSE(bare->search.has_value());
}

TEST(UrlPattern, RelativeNeedsBase) {
    // A relative pattern fails without a base URL and takes its scheme and host from one.
    EXPECT_FALSE(UrlPattern::parse("/foo/*").ok());
    auto p = UrlPattern::parse("/foo/*", std::string_view("https://example.com"));
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->test("https://example.com/foo/bar"));
    EXPECT_FALSE(p->test("https://example.com/bar"));
}

TEST(UrlPattern, NamedGroupsAndModifiers) {
    auto p = UrlPattern::parse("https://{:sub.}?example.com/products/:id(\\d+)/:rest*");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_TRUE(p->test("https://example.com/products/12"));
    EXPECT_TRUE(p->test("https://shop.example.com/products/12/a/b"));
    EXPECT_FALSE(p->test("https://example.com/products/x"));
    auto r = p->exec("https://shop.example.com/products/12/a/b");
    ASSERT_TRUE(r.has_value());
    // groups holds ordered (name, value) pairs. The optional {:sub.} group captures "shop" without
    // the dot.
    EXPECT_EQ(r->hostname.groups.at(0).second, "shop");
    EXPECT_EQ(r->pathname.groups.at(0).second, "12");
    EXPECT_EQ(r->pathname.groups.at(1).second, "a/b");
}

TEST(UrlPattern, InvalidPatterns) {
    // In order, these are rejected: an unclosed regexp group, unbalanced parentheses, a repeated
    // group name, and a space in the hostname.
    EXPECT_FALSE(UrlPattern::parse("https://example.com/:id(").ok());
    EXPECT_FALSE(UrlPattern::parse("https://example.com/(a|)(").ok());
    EXPECT_FALSE(UrlPattern::parse("https://example.com/:a/:a").ok());
    EXPECT_FALSE(UrlPattern::parse("https://exa mple.com/").ok());
}

TEST(UrlPattern, LongInputsDoNotOverflow) {
    auto p = UrlPattern::parse("https://**");
    ASSERT_TRUE(p.ok());
    // The URL is over two million characters long, with 1 << 20 = 1,048,576 'a's in the path and
    // the same number in the search, and test() must still answer true.
    const std::string long_path(1 << 20, 'a');
    EXPECT_TRUE(p->test("https://example.com/" + long_path + "?" + long_path));
}

// test() on components without regexp groups uses the part-list matcher; exec() always uses
// std::regex. Both must agree on every input.
TEST(UrlPattern, PartMatcherAgreesWithRegex) {
    // These cover each modifier on named groups, wildcards and {} groups, plus prefixes, suffixes
    // and mixed segments.
    const char* patterns[] = {
        "/:a", "/:a?", "/:a+", "/:a*", "/*", "/**", "/*?", "/*+", "/a/*/b", "/{a}?b", "/{x:a.}*",
        "/{x:a.}+", "/{.:a.}*b", "/(.*)", "/:a-:b", "/:a.:b?", "/{a}*", "/{ab}+c", "*", "/a*b*c",
        "/:a{/:b}?{/:c}*", "{/:x}+",
    };
    const char alphabet[] = {'/', 'a', 'b', 'c', '.', '-', 'x'};
    // A fixed seed makes the random paths, and so any reported mismatch, the same on every run.
    std::mt19937 rng(12345);
    for (const char* pattern_text : patterns) {
        zor::url::UrlPatternInit init;
        init.pathname = pattern_text;
        init.protocol = "https";
        auto p = UrlPattern::create(init);
        ASSERT_TRUE(p.ok()) << pattern_text << ": " << p.error();
        for (int i = 0; i < 400; ++i) {
            std::string path = "/";
            // Each of the 400 paths per pattern is "/" followed by 0 to 8 characters drawn from
            // the alphabet.
            const int length = static_cast<int>(rng() % 9);
            for (int k = 0; k < length; ++k) path += alphabet[rng() % sizeof alphabet];
            zor::url::UrlPatternInit input;
            input.protocol = "https";
            input.pathname = path;
            EXPECT_EQ(p->test(input), p->exec(input).has_value())
                << "pattern " << pattern_text << " path " << path;
        }
    }
}

TEST(UrlPattern, IgnoreCase) {
    zor::url::UrlPatternOptions options;
    options.ignore_case = true;
    auto p = UrlPattern::parse("https://example.com/Foo/*", std::nullopt, options);
    ASSERT_TRUE(p.ok());
    // ignore_case makes the pathname match regardless of case. The strict pattern, built without
    // options, rejects the same URL.
    EXPECT_TRUE(p->test("https://example.com/fOO/x"));
    auto strict = UrlPattern::parse("https://example.com/Foo/*");
    EXPECT_FALSE(strict->test("https://example.com/fOO/x"));
}

}  // namespace
