// WHATWG URL parser: special schemes in depth, other schemes reasonably.
#include <gtest/gtest.h>

#include "url/whatwg_url.hpp"

namespace {

using zor::url::parse;
using zor::url::Url;

struct HrefCase {
    const char* input;
    const char* href;  // nullptr: the input must fail to parse
};

class UrlHref : public ::testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, Parses) {
    const HrefCase& c = GetParam();
    auto url = parse(c.input);
    if (c.href == nullptr) {
        EXPECT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
        return;
    }
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    // The serialization is a fixed point.
    auto again = parse(url->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(
    Special, UrlHref,
    ::testing::Values(
        // scheme and host lower-casing, default ports
        HrefCase{"HTTPS://EXAMPLE.COM", "https://example.com/"},
        HrefCase{"HtTp://LocalHost:3000/A/b", "http://localhost:3000/A/b"},
        HrefCase{"https://x:443/", "https://x/"}, HrefCase{"http://x:80/", "http://x/"},
        HrefCase{"ws://x:80/", "ws://x/"}, HrefCase{"wss://x:443", "wss://x/"},
        HrefCase{"ftp://x:21/", "ftp://x/"}, HrefCase{"https://x:80/", "https://x:80/"},
        HrefCase{"http://x:0080/", "http://x/"}, HrefCase{"http://x:03000/", "http://x:3000/"},
        HrefCase{"http://x:65535/", "http://x:65535/"}, HrefCase{"http://x:65536/", nullptr},
        HrefCase{"http://x:12a/", nullptr}, HrefCase{"http://x:/", "http://x/"},
        // leading/trailing C0 and spaces, tabs and newlines anywhere
        HrefCase{"  \t https://x/\n ", "https://x/"}, HrefCase{"ht\ttp://e\nx.com/p\ra", "http://ex.com/pa"},
        // userinfo
        HrefCase{"https://user:pw@host/", "https://user:pw@host/"},
        HrefCase{"https://user@host/", "https://user@host/"},
        HrefCase{"https://:pw@host/", "https://:pw@host/"},
        HrefCase{"https://@host/", "https://host/"},
        HrefCase{"https://a b:c d@host/", "https://a%20b:c%20d@host/"},
        HrefCase{"https://a@b@host/", "https://a%40b@host/"},
        HrefCase{"https://a:b:c@host/", "https://a:b%3Ac@host/"},
        HrefCase{"http://localhost:3000@evil.com/", "http://localhost:3000@evil.com/"},
        HrefCase{"http://user@/", nullptr}, HrefCase{"http://@/", nullptr},
        // IPv4 in all its forms
        HrefCase{"http://0x7f.1/", "http://127.0.0.1/"},
        HrefCase{"http://0x7f.0.0.1:3000/", "http://127.0.0.1:3000/"},
        HrefCase{"http://2130706433/", "http://127.0.0.1/"},
        HrefCase{"http://0177.0.0.1/", "http://127.0.0.1/"},
        HrefCase{"http://127.1/", "http://127.0.0.1/"},
        HrefCase{"http://127.0.1/", "http://127.0.0.1/"},
        HrefCase{"http://0x7F000001/", "http://127.0.0.1/"},
        HrefCase{"http://127.0.0.1./", "http://127.0.0.1/"},
        HrefCase{"http://0/", "http://0.0.0.0/"}, HrefCase{"http://0x/", "http://0.0.0.0/"},
        HrefCase{"http://00/", "http://0.0.0.0/"},
        HrefCase{"http://255.255.255.255/", "http://255.255.255.255/"},
        HrefCase{"http://4294967295/", "http://255.255.255.255/"},
        HrefCase{"http://4294967296/", nullptr}, HrefCase{"http://127.0.0.256/", nullptr},
        HrefCase{"http://256.0.0.1/", nullptr}, HrefCase{"http://1.2.3.4.5/", nullptr},
        HrefCase{"http://09.1/", nullptr}, HrefCase{"http://0xg.1/", nullptr},
        HrefCase{"http://1.2.3.09/", nullptr}, HrefCase{"http://foo.09/", nullptr},
        HrefCase{"http://foo.0x1/", nullptr}, HrefCase{"http://09.foo/", "http://09.foo/"},
        HrefCase{"http://1.2.3.4x/", "http://1.2.3.4x/"},
        HrefCase{"http://%30x7f.1/", "http://127.0.0.1/"},
        // IPv6 with compression
        HrefCase{"http://[::1]/", "http://[::1]/"},
        HrefCase{"http://[0:0:0:0:0:0:0:1]:3000/", "http://[::1]:3000/"},
        HrefCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        HrefCase{"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
        HrefCase{"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        HrefCase{"http://[1:0:3:4:5:6:7:8]/", "http://[1:0:3:4:5:6:7:8]/"},
        HrefCase{"http://[::]/", "http://[::]/"},
        HrefCase{"http://[ABCD::EF]/", "http://[abcd::ef]/"},
        HrefCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        HrefCase{"http://[0000:0000:0000:0000:0000:0000:0000:0000]/", "http://[::]/"},
        HrefCase{"http://[::1/", nullptr}, HrefCase{"http://[:1]/", nullptr},
        HrefCase{"http://[1::2::3]/", nullptr}, HrefCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        HrefCase{"http://[1:2:3:4:5:6:7]/", nullptr}, HrefCase{"http://[::1.2.3]/", nullptr},
        HrefCase{"http://[::1.2.3.256]/", nullptr}, HrefCase{"http://[::01.2.3.4]/", nullptr},
        HrefCase{"http://[12345::]/", nullptr}, HrefCase{"http://[g::]/", nullptr},
        // domains: percent-decoding, lower-casing, forbidden code points, ASCII only
        HrefCase{"http://EX%41MPLE.com/", "http://example.com/"},
        HrefCase{"http://ex%2Eample.com/", "http://ex.ample.com/"},
        HrefCase{"http://localhost./", "http://localhost./"},
        HrefCase{"http://a..b/", "http://a..b/"},
        HrefCase{"http://exa mple.com/", nullptr}, HrefCase{"http://exa%20mple.com/", nullptr},
        HrefCase{"http://a<b/", nullptr}, HrefCase{"http://a^b/", nullptr},
        HrefCase{"http://a|b/", nullptr}, HrefCase{"http://a%25b/", nullptr},
        HrefCase{"http://a%00b/", nullptr}, HrefCase{"http://a%7Fb/", nullptr},
        HrefCase{"http://caf\xC3\xA9.com/", nullptr},   // needs IDNA: refused
        HrefCase{"http://caf%C3%A9.com/", nullptr},     // the same, percent-encoded
        HrefCase{"http://xn--caf-dma.com/", "http://xn--caf-dma.com/"},
        HrefCase{"http:///x", "http://x/"}, HrefCase{"http:", nullptr}, HrefCase{"http://", nullptr},
        HrefCase{"https:example.com", "https://example.com/"},
        HrefCase{"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        HrefCase{"http://ex.com\\x", "http://ex.com/x"},
        HrefCase{"http://evil.com#@localhost:3000/", "http://evil.com/#@localhost:3000/"},
        HrefCase{"http://localhost:3000\\@evil.com/", "http://localhost:3000/@evil.com/"},
        // paths: dot segments, %2e forms, encoding
        HrefCase{"http://x/a/./b/../c", "http://x/a/c"}, HrefCase{"http://x/a/b/..", "http://x/a/"},
        HrefCase{"http://x/a/b/.", "http://x/a/b/"}, HrefCase{"http://x/../../a", "http://x/a"},
        HrefCase{"http://x/a/%2e/b", "http://x/a/b"}, HrefCase{"http://x/a/%2E%2e/b", "http://x/b"},
        HrefCase{"http://x/a/.%2E/b", "http://x/b"}, HrefCase{"http://x/a/%2e./b", "http://x/b"},
        HrefCase{"http://x/a/..%2f/b", "http://x/a/..%2f/b"},
        HrefCase{"http://x/a\\..\\b", "http://x/b"}, HrefCase{"http://x/.../a", "http://x/.../a"},
        HrefCase{"http://x/a b\"<>`{}^|~", "http://x/a%20b%22%3C%3E%60%7B%7D%5E|~"},
        HrefCase{"http://x/%zz%41", "http://x/%zz%41"},
        HrefCase{"http://x/\xC3\xA9", "http://x/%C3%A9"}, HrefCase{"http://x//a//", "http://x//a//"},
        // query and fragment encoding
        HrefCase{"http://x/?a b'\"<>#c d`\"", "http://x/?a%20b%27%22%3C%3E#c%20d%60%22"},
        HrefCase{"http://x/?", "http://x/?"}, HrefCase{"http://x/#", "http://x/#"},
        HrefCase{"http://x?q", "http://x/?q"}, HrefCase{"http://x#f", "http://x/#f"},
        HrefCase{"http://x/?a?b#c#d", "http://x/?a?b#c#d"},
        HrefCase{"http://x/?\xC3\xA9#\xC3\xA9", "http://x/?%C3%A9#%C3%A9"},
        // a few from web-platform-tests' urltestdata
        HrefCase{"http://example.com/foo/%2e%2", "http://example.com/foo/%2e%2"},
        HrefCase{"http://[::127.0.0.1]", "http://[::7f00:1]/"},
        HrefCase{"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/"},
        HrefCase{"http://www/foo%2Ehtml", "http://www/foo%2Ehtml"},
        HrefCase{"http://%zz%66%a.com", nullptr}, HrefCase{"http://%25", nullptr},
        HrefCase{"http://hello%00", nullptr}, HrefCase{"http://192.168.0.257", nullptr},
        HrefCase{"http://0..0x300/", nullptr}, HrefCase{"http://1.2.3.4.5.", nullptr},
        HrefCase{"http://0xffffffff1/", nullptr},
        HrefCase{"http://foo:\xF0\x9F\x92\xA9@example.com/bar", "http://foo:%F0%9F%92%A9@example.com/bar"},
        HrefCase{"http::@c:29", "http://c:29/"},
        HrefCase{"http://&a:foo(b]c@d:2/", "http://&a:foo(b%5Dc@d:2/"},
        HrefCase{"http://::@c@d:2", "http://:%3A%40c@d:2/"},
        HrefCase{"http://[1:0::]", "http://[1::]/"}));

INSTANTIATE_TEST_SUITE_P(
    Other, UrlHref,
    ::testing::Values(
        HrefCase{"file:///etc/passwd", "file:///etc/passwd"},
        HrefCase{"file://localhost/etc", "file:///etc"}, HrefCase{"FILE:/etc", "file:///etc"},
        HrefCase{"file:///C|/x", "file:///C:/x"}, HrefCase{"file:///C:/../x", "file:///C:/x"},
        HrefCase{"file://host/share", "file://host/share"},
        HrefCase{"file://localhost////foo", "file://////foo"}, HrefCase{"file:..", "file:///"},
        HrefCase{"non-special://test:@test/x", "non-special://test@test/x"},
        HrefCase{"sc://\xC3\xB1", "sc://%C3%B1"}, HrefCase{"sc://%/", "sc://%/"},
        HrefCase{"sc://@/x", nullptr}, HrefCase{"sc:// /", nullptr},
        HrefCase{"file:c:\\x\\y", "file:///c:/x/y"},
        HrefCase{"mailto:someone@example.com", "mailto:someone@example.com"},
        HrefCase{"tel:+1-555 0100", "tel:+1-555 0100"},
        HrefCase{"javascript:alert(1)", "javascript:alert(1)"},
        HrefCase{"data:text/plain,hi there", "data:text/plain,hi there"},
        HrefCase{"MyApp://Host/Path?x#y", "myapp://Host/Path?x#y"},
        HrefCase{"myapp://h%41st/", "myapp://h%41st/"}, HrefCase{"myapp://a b/", nullptr},
        HrefCase{"myapp:///x/./y/../z", "myapp:///x/z"}, HrefCase{"myapp:/x/..//y", "myapp:/.//y"},
        HrefCase{"myapp:x y?a b#c d", "myapp:x y?a%20b#c%20d"},
        HrefCase{"myapp:x \x01y \x01", "myapp:x %01y"}, HrefCase{"sc:\\x", "sc:\\x"},
        HrefCase{"ws://x/a", "ws://x/a"}, HrefCase{"1http://x/", nullptr},
        HrefCase{"not a url", nullptr}, HrefCase{"", nullptr}, HrefCase{"//x/y", nullptr}));

TEST(Url, Components) {
    auto url = parse("HTTPS://us%65r:p%40ss@WWW.Example.COM:8443/a/../b/c.txt?x=1&y=%20#frag");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->protocol, "https:");
    EXPECT_EQ(url->username, "us%65r");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->hostname, "www.example.com");
    EXPECT_EQ(url->port, "8443");
    EXPECT_EQ(url->pathname, "/b/c.txt");
    EXPECT_EQ(url->search, "?x=1&y=%20");
    EXPECT_EQ(url->hash, "#frag");
    EXPECT_EQ(url->origin(), "https://www.example.com:8443");
}

TEST(Url, EmptyQueryAndFragmentGetters) {
    auto url = parse("http://x/?#");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->search, "");
    EXPECT_EQ(url->hash, "");
    EXPECT_EQ(url->href(), "http://x/?#");
}

TEST(Url, Origins) {
    EXPECT_EQ(parse("http://localhost:3000/x")->origin(), "http://localhost:3000");
    EXPECT_EQ(parse("https://x:443/")->origin(), "https://x");
    EXPECT_EQ(parse("file:///x")->origin(), "null");
    EXPECT_EQ(parse("mailto:x@y")->origin(), "null");
    EXPECT_EQ(parse("blob:https://a.example/uuid")->origin(), "https://a.example");
}

TEST(Url, OpaquePaths) {
    auto url = parse("mailto:Someone@Example.com?subject=hi there");
    ASSERT_TRUE(url.ok());
    EXPECT_TRUE(url->opaque_path);
    EXPECT_FALSE(url->has_host);
    EXPECT_EQ(url->pathname, "Someone@Example.com");
    EXPECT_EQ(url->search, "?subject=hi%20there");
}

struct RelativeCase {
    const char* base;
    const char* input;
    const char* href;
};

class UrlRelative : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(UrlRelative, Resolves) {
    const RelativeCase& c = GetParam();
    auto base = parse(c.base);
    ASSERT_TRUE(base.ok());
    auto url = parse(c.input, &*base);
    if (c.href == nullptr) {
        EXPECT_FALSE(url.ok());
        return;
    }
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(url->href(), c.href);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRelative,
    ::testing::Values(
        RelativeCase{"https://a.example/b/c?q#f", "d", "https://a.example/b/d"},
        RelativeCase{"https://a.example/b/c?q#f", "../d", "https://a.example/d"},
        RelativeCase{"https://a.example/b/c?q#f", "/d", "https://a.example/d"},
        RelativeCase{"https://a.example/b/c?q#f", "//other/x", "https://other/x"},
        RelativeCase{"https://a.example/b/c?q#f", "\\\\other\\x", "https://other/x"},
        RelativeCase{"https://a.example/b/c?q#f", "?r", "https://a.example/b/c?r"},
        RelativeCase{"https://a.example/b/c?q#f", "#g", "https://a.example/b/c?q#g"},
        RelativeCase{"https://a.example/b/c?q#f", "", "https://a.example/b/c?q"},
        RelativeCase{"https://a.example/b/c", "http:x", "http://x/"},
        RelativeCase{"https://a.example/b/c", "https:x", "https://a.example/b/x"},
        RelativeCase{"file:///a/b", "c", "file:///a/c"},
        RelativeCase{"file:///C:/a/b", "/d", "file:///C:/d"},
        RelativeCase{"mailto:x@y", "#z", "mailto:x@y#z"},
        RelativeCase{"mailto:x@y", "z", nullptr},
        RelativeCase{"myapp://h/a/b", "../c", "myapp://h/c"}));

}  // namespace
