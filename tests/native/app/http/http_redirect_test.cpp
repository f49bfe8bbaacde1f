// Redirects: at most ten are followed, and credentials stay with their origin.
#include <string>

#include "http_test_support.hpp"

namespace zor::http::testing {
namespace {

// /hop/N redirects to /hop/N-1; /hop/0 answers "arrived".
TestServer::Handler hop_chain() {
    // The count after "/hop/" sets the hops left: "/hop/3" redirects to "/hop/2". Zero, and any
    // path outside /hop/, answers "arrived".
    return [](SoupServerMessage* message, const std::string& path) {
        if (path.starts_with("/hop/")) {
            int left = std::stoi(path.substr(5));
            if (left > 0) {
                // The Location is a relative path, so each hop stays on the same server.
                soup_server_message_set_redirect(message, 302,
                                                 ("/hop/" + std::to_string(left - 1)).c_str());
                return;
            }
        }
        answer(message, 200, "arrived");
    };
}

class HttpRedirects : public ::testing::Test {
  protected:
    void SetUp() override { service_ = make_service(options_in(dir_)); }

    ProxyEnvironmentGuard proxies_;
    TempDir dir_;
    std::unique_ptr<HttpService> service_;
    TestServer server_{hop_chain()};
};

// /hop/10 takes ten redirects, from /hop/10 down to /hop/0, so the server records 11 requests.
TEST_F(HttpRedirects, TenRedirectsAreFollowed) {
    auto response =
        fetch_now(*service_, loopback_scope(), {.method = "GET", .url = server_.url("/hop/10")});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200u);
    // The reported url is the final one after all redirects.
    EXPECT_EQ(response->url, server_.url("/hop/0"));
    ASSERT_TRUE(response->body);
    EXPECT_EQ(response->body->view(), "arrived");
    EXPECT_EQ(server_.requests().size(), 11u);
}

// /hop/11 would need eleven redirects; the one issued by /hop/1 is the eleventh and is refused.
TEST_F(HttpRedirects, EleventhRedirectFailsWithoutBeingFollowed) {
    const std::string address = server_.url("/hop/11");
    auto response = fetch_now(*service_, loopback_scope(), {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(),
              "error sending request for url (" + address + "): too many redirects");
    // The first request and ten followed redirects; /hop/0 is never asked for.
    EXPECT_EQ(server_.requests().size(), 11u);
    EXPECT_EQ(server_.requests().back().path, "/hop/1");
}

// The two servers listen on different ports, so they are different origins.
TEST_F(HttpRedirects, AuthorizationIsKeptOnTheSameOriginAndDroppedAcrossOrigins) {
    TestServer other(
        [](SoupServerMessage* message, const std::string&) { answer(message, 200, "other"); });
    TestServer first([&other](SoupServerMessage* message, const std::string& path) {
        // "/away" is a 307 to an absolute url on the other server (cross-origin); "/near" is a 302
        // to a relative path (same origin).
        if (path == "/away")
            soup_server_message_set_redirect(message, 307, other.url("/landing").c_str());
        else if (path == "/near")
            soup_server_message_set_redirect(message, 302, "/landing");
        else
            answer(message, 200, "first");
    });
    const HeaderList credentials = {{"authorization", "Bearer secret"}};

    auto near = fetch_now(*service_, loopback_scope(),
                          {.method = "GET", .url = first.url("/near"), .headers = credentials});
    ASSERT_TRUE(near) << near.error();
    ASSERT_EQ(first.requests().size(), 2u);
    // The second request recorded on `first` is /landing after the /near redirect, and it still
    // carries the credential.
    EXPECT_EQ(find_header(first.requests()[1].headers, "Authorization"), "Bearer secret");

    auto away = fetch_now(*service_, loopback_scope(),
                          {.method = "GET", .url = first.url("/away"), .headers = credentials});
    ASSERT_TRUE(away) << away.error();
    EXPECT_EQ(away->url, other.url("/landing"));
    ASSERT_EQ(other.requests().size(), 1u);
    // The other origin received the request without Authorization.
    EXPECT_FALSE(find_header(other.requests()[0].headers, "Authorization"));
    // The application's Origin still travels with the redirected request.
    EXPECT_EQ(find_header(other.requests()[0].headers, "Origin"), "orvane://localhost");
}

TEST_F(HttpRedirects, ARedirectOutsideTheScopeIsNotFollowed) {
    TestServer other(
        [](SoupServerMessage* message, const std::string&) { answer(message, 200, "other"); });
    TestServer first([&other](SoupServerMessage* message, const std::string&) {
        soup_server_message_set_redirect(message, 302, other.url("/private").c_str());
    });
    // Only the first server's port is in scope; the redirect points at the second one.
    Scope scope;
    // Only paths on the first server's port match this scope; the second server's port does not.
    scope.allowed_urls = {first.url("/*")};
    const std::string address = first.url("/start");
    auto response = fetch_now(*service_, scope, {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(),
              "error sending request for url (" + address +
                  "): url not allowed on the configured scope: " + other.url("/private"));
    // The redirect is refused before the other server sees any request.
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace zor::http::testing
