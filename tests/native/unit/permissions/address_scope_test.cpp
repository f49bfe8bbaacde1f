// Address check of http_fetch with the product's address list.
#include "permissions/address_scope.hpp"

#include <gtest/gtest.h>

namespace {

using zor::permissions::check_address;

zor::Scope product_scope() {
    zor::Scope scope;
    scope.allowed_urls = {"http://localhost:3000/**", "http://127.0.0.1:3000/**", "https://**"};
    return scope;
}

constexpr const char* kRefused = nullptr;

struct AddressCase {
    const char* address;
    const char* href;  // the canonical address to request, or kRefused
};

class ProductAddressList : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ProductAddressList, Check) {
    const AddressCase& c = GetParam();
    auto result = check_address(product_scope(), c.address);
    if (c.href == kRefused) {
        ASSERT_FALSE(result.ok()) << c.address << " admitted as " << *result;
        EXPECT_EQ(result.error(), std::string("url not allowed on the configured scope: ") + c.address);
    } else {
        ASSERT_TRUE(result.ok()) << c.address << ": " << result.error();
        EXPECT_EQ(*result, c.href);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ProductAddressList,
    ::testing::Values(
        // the service origin over https, and the same host over plain http
        AddressCase{"https://stats.orvane.gg/api/process-replay", "https://stats.orvane.gg/api/process-replay"},
        AddressCase{"https://stats.orvane.gg", "https://stats.orvane.gg/"},
        AddressCase{"https://stats.orvane.gg/api/steam/login?desktop=1",
                    "https://stats.orvane.gg/api/steam/login?desktop=1"},
        AddressCase{"http://stats.orvane.gg/api/process-replay", kRefused},
        // the development server on the same machine
        AddressCase{"http://localhost:3000/api/auth/refresh", "http://localhost:3000/api/auth/refresh"},
        AddressCase{"http://localhost:3000", "http://localhost:3000/"},
        AddressCase{"http://localhost:3000/?a#b", "http://localhost:3000/?a#b"},
        AddressCase{"http://127.0.0.1:3000/x", "http://127.0.0.1:3000/x"},
        AddressCase{"http://localhost:03000/x", "http://localhost:3000/x"},
        // userinfo: the entries leave username and password unconstrained
        AddressCase{"https://user:pw@host/", "https://user:pw@host/"},
        AddressCase{"http://user:pw@localhost:3000/", "http://user:pw@localhost:3000/"},
        AddressCase{"http://localhost:3000@evil.example/", kRefused},
        AddressCase{"http://evil.example#@localhost:3000/", kRefused},
        AddressCase{"http://localhost:3000\\@evil.example/", "http://localhost:3000/@evil.example/"},
        // ports
        AddressCase{"http://localhost:3001/", kRefused},
        AddressCase{"http://localhost/", kRefused},
        AddressCase{"http://127.0.0.1/", kRefused},
        AddressCase{"https://x:443/", "https://x/"},
        AddressCase{"https://x:8443/", kRefused},
        AddressCase{"https://localhost:3000/", kRefused},
        // letter case
        AddressCase{"HTTPS://LOCALHOST:3000/", kRefused},
        AddressCase{"HTTP://LOCALHOST:3000/x", "http://localhost:3000/x"},
        AddressCase{"HTTPS://Stats.Orvane.GG/A", "https://stats.orvane.gg/A"},
        // IPv4 forms canonicalise to 127.0.0.1 and meet entry 2
        AddressCase{"http://0x7f.0.0.1:3000/", "http://127.0.0.1:3000/"},
        AddressCase{"http://2130706433:3000/", "http://127.0.0.1:3000/"},
        AddressCase{"http://0x7f.1:3000/", "http://127.0.0.1:3000/"},
        AddressCase{"http://0177.0.0.1:3000/", "http://127.0.0.1:3000/"},
        AddressCase{"http://127.1:3000/", "http://127.0.0.1:3000/"},
        AddressCase{"http://127.0.0.1.:3000/", "http://127.0.0.1:3000/"},
        AddressCase{"http://127.0.0.2:3000/", kRefused},
        AddressCase{"http://[::1]:3000/", kRefused},
        AddressCase{"http://[::ffff:127.0.0.1]:3000/", kRefused},
        // a trailing dot makes another host name
        AddressCase{"http://localhost.:3000", kRefused},
        AddressCase{"http://localhost.:3000/", kRefused},
        // paths are normalised before the check
        AddressCase{"https://x/a/../b/%2e%2E/c", "https://x/c"},
        AddressCase{"http://localhost:3000/a/../../b", "http://localhost:3000/b"},
        // other schemes
        AddressCase{"ftp://localhost:3000/", kRefused},
        AddressCase{"ftp://example.com/", kRefused},
        AddressCase{"file:///etc/passwd", kRefused},
        AddressCase{"ws://localhost:3000/", kRefused},
        AddressCase{"wss://example.com/", kRefused},
        AddressCase{"javascript:alert(1)", kRefused},
        AddressCase{"data:text/plain,hello", kRefused},
        AddressCase{"mailto:a@example.com", kRefused},
        AddressCase{"zor://localhost/index.html", kRefused},
        // addresses that do not parse
        AddressCase{"not a url", kRefused},
        AddressCase{"", kRefused},
        AddressCase{"https://", kRefused},
        AddressCase{"https://exa mple.com/", kRefused},
        AddressCase{"http://127.0.0.256:3000/", kRefused},
        AddressCase{"https://caf\xC3\xA9.example/", kRefused},  // needs IDNA, which is not supported
        AddressCase{"/api/process-replay", kRefused},
        // blanks around the address are ignored by the URL parser
        AddressCase{"  https://x/ \n", "https://x/"}));

TEST(AddressScope, DeniedEntriesComeFirst) {
    zor::Scope scope = product_scope();
    scope.denied_urls = {"https://evil.example"};
    auto refused = check_address(scope, "https://evil.example/path?q");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "url not allowed on the configured scope: https://evil.example/path?q");
    EXPECT_TRUE(check_address(scope, "https://good.example/").ok());
}

TEST(AddressScope, EmptyScopeRefusesEverything) {
    auto result = check_address(zor::Scope{}, "https://stats.orvane.gg/");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "url not allowed on the configured scope: https://stats.orvane.gg/");
}

TEST(AddressScope, EntryWideningOfPathQueryAndFragment) {
    zor::Scope scope;
    scope.allowed_urls = {"https://api.example/"};  // "/" path, no query, no fragment: all "*"
    EXPECT_TRUE(check_address(scope, "https://api.example/any/path?x=1#f").ok());
    scope.allowed_urls = {"https://api.example/v1/*?"};  // an empty query part also widens
    EXPECT_TRUE(check_address(scope, "https://api.example/v1/a?x=1").ok());
    EXPECT_FALSE(check_address(scope, "https://api.example/v2/a").ok());
    scope.allowed_urls = {"https://api.example/v1/x?q=1"};  // a non-empty query stays
    EXPECT_TRUE(check_address(scope, "https://api.example/v1/x?q=1").ok());
    EXPECT_FALSE(check_address(scope, "https://api.example/v1/x?q=2").ok());
}

TEST(AddressScope, UnparsableEntriesAdmitNothing) {
    zor::Scope scope;
    scope.allowed_urls = {"https://example.com/:a(", "https://ok.example/**"};
    EXPECT_FALSE(check_address(scope, "https://example.com/x").ok());
    EXPECT_TRUE(check_address(scope, "https://ok.example/x").ok());
    scope.denied_urls = {"https://bad.example/(unclosed"};
    EXPECT_FALSE(check_address(scope, "https://ok.example/x").ok());  // fails closed
}

}  // namespace
