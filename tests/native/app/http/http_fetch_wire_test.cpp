// What http_fetch puts on the wire and what it answers.
#include <string>

#include "http_test_support.hpp"
#include "services/http/request_headers.hpp"

namespace zor::http::testing {
namespace {

// Each test gets a new service over its own temp dir and a test server whose handler routes by
// path: /echo-body sends the request body back, /status/N answers status N, /created answers a
// fixed 201 with extra headers, and any other path gets 200 "ok".
class HttpFetchWire : public ::testing::Test {
  protected:
    void SetUp() override { service_ = make_service(options_in(dir_)); }

    // Members are destroyed in reverse order, so the server goes first and proxies_ last; proxies_
    // is also constructed before all the others.
    ProxyEnvironmentGuard proxies_;
    TempDir dir_;
    std::unique_ptr<HttpService> service_;
    TestServer server_{[](SoupServerMessage* message, const std::string& path) {
        if (path == "/echo-body") {
            GBytesHandle body(
                soup_message_body_flatten(soup_server_message_get_request_body(message)));
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(
                message, "application/octet-stream", SOUP_MEMORY_COPY,
                static_cast<const char*>(g_bytes_get_data(body.get(), nullptr)),
                g_bytes_get_size(body.get()));
        } else if (path.starts_with("/status/")) {
            // substr(8) drops the eight characters of "/status/", so "/status/205" gives 205.
            unsigned status = std::stoul(path.substr(8));
            soup_server_message_set_status(message, status, nullptr);
            // Only 204 and 304 are sent without content; a 205 still carries "body", so an empty
            // 205 answer in the tests comes from the service.
            if (status != 204 && status != 304)
                soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "body",
                                                 4);
        } else if (path == "/created") {
            soup_server_message_set_status(message, 201, "Made It");
            auto* headers = soup_server_message_get_response_headers(message);
            soup_message_headers_append(headers, "X-Single", "one");
            soup_message_headers_append(headers, "X-Multi", "a");
            soup_message_headers_append(headers, "X-Multi", "b");
            // A Set-Cookie that the service must keep out of the page's answer.
            soup_message_headers_append(headers, "Set-Cookie", "hidden=1; Max-Age=60");
            soup_server_message_set_response(message, "application/json", SOUP_MEMORY_STATIC,
                                             "{\"id\":7}", 8);
        } else {
            answer(message, 200, "ok");
        }
    }};
};

// Page-supplied headers on the forbidden list are dropped, and Origin is replaced by the service's
// own single value. Authorization passes unchanged, and x-custom passes with its surrounding
// spaces trimmed, so "  kept  " becomes "kept".
TEST_F(HttpFetchWire, ForbiddenHeadersAreDroppedAndTheServiceAddsItsOwn) {
    HeaderList from_page = {
        {"origin", "https://evil.example"},
        {"cookie", "stolen=1"},
        {"host", "evil.example"},
        {"referer", "https://evil.example/page"},
        {"sec-fetch-mode", "cors"},
        {"Sec-CH-UA", "x"},
        {"proxy-authorization", "Basic eDp5"},
        {"accept-encoding", "gzip"},
        {"content-length", "99"},
        {"connection", "close"},
        {"via", "1.1 somewhere"},
        {"x-custom", "  kept  "},
        {"authorization", "Bearer token"},
    };
    auto response =
        fetch_now(*service_, loopback_scope(),
                  {.method = "GET", .url = server_.url("/plain"), .headers = from_page});
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(server_.requests().size(), 1u);
    const HeaderList& seen = server_.requests()[0].headers;

    EXPECT_EQ(find_header(seen, "Origin"), "orvane://localhost");
    EXPECT_EQ(count_header(seen, "Origin"), 1u);
    EXPECT_EQ(find_header(seen, "Accept"), "*/*");
    auto agent = find_header(seen, "User-Agent");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->starts_with("orvane-autouploader/")) << *agent;
    EXPECT_NE(agent->find(" libsoup/3."), std::string::npos) << *agent;
    EXPECT_EQ(find_header(seen, "Host"), server_.origin().substr(7));
    EXPECT_EQ(find_header(seen, "x-custom"), "kept");
    EXPECT_EQ(find_header(seen, "Authorization"), "Bearer token");
    for (const char* dropped : {"Cookie", "Referer", "Sec-Fetch-Mode", "Sec-CH-UA",
                                "Proxy-Authorization", "Via", "Content-Length"})
        EXPECT_FALSE(find_header(seen, dropped)) << dropped;
    // Accept-Encoding and Connection may still be sent by the HTTP stack, but never with the
    // page's values.
    EXPECT_NE(find_header(seen, "Accept-Encoding"), "gzip");
    EXPECT_NE(find_header(seen, "Connection"), "close");
}

// Accept and User-Agent from the page replace the service defaults rather than being added next to
// them, so each appears once.
TEST_F(HttpFetchWire, AcceptAndUserAgentFromThePageAreKept) {
    auto response =
        fetch_now(*service_, loopback_scope(),
                  {.method = "GET",
                   .url = server_.url("/plain"),
                   .headers = {{"accept", "application/json"}, {"user-agent", "custom/1"}}});
    ASSERT_TRUE(response) << response.error();
    const HeaderList& seen = server_.requests().at(0).headers;
    EXPECT_EQ(find_header(seen, "Accept"), "application/json");
    EXPECT_EQ(count_header(seen, "Accept"), 1u);
    EXPECT_EQ(find_header(seen, "User-Agent"), "custom/1");
    EXPECT_EQ(count_header(seen, "User-Agent"), 1u);
}

// A lowercase "post" goes out as "POST". Bodiless POST and PUT carry Content-Length 0, while GET
// and DELETE carry none.
TEST_F(HttpFetchWire, EmptyPostAndPutCarryContentLengthZero) {
    struct Case {
        const char* method;
        const char* on_wire;
        std::optional<std::string> content_length;
    };
    const Case cases[] = {{"POST", "POST", "0"},
                          {"PUT", "PUT", "0"},
                          {"post", "POST", "0"},
                          {"GET", "GET", std::nullopt},
                          {"DELETE", "DELETE", std::nullopt}};
    for (const Case& c : cases) {
        auto response =
            fetch_now(*service_, loopback_scope(), {.method = c.method, .url = server_.url("/x")});
        ASSERT_TRUE(response) << c.method << ": " << response.error();
        const RecordedRequest& seen = server_.requests().back();
        EXPECT_EQ(seen.method, c.on_wire);
        EXPECT_EQ(find_header(seen.headers, "Content-Length"), c.content_length) << c.method;
    }
}

TEST_F(HttpFetchWire, LargeBodyArrivesIntactAndComesBackIntact) {
    // 6 MiB plus 123 bytes whose values vary with position, e.g. byte 9 is (279 + 1) & 0xff = 24,
    // so a dropped or shifted chunk changes the comparison.
    std::string payload(6 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
    auto response = fetch_now(*service_, loopback_scope(),
                              {.method = "POST",
                               .url = server_.url("/echo-body"),
                               .headers = {{"content-type", "multipart/form-data; boundary=xyz"}},
                               .body = Bytes::copy(payload.data(), payload.size())});
    ASSERT_TRUE(response) << response.error();
    const RecordedRequest& seen = server_.requests().at(0);
    EXPECT_EQ(find_header(seen.headers, "Content-Type"), "multipart/form-data; boundary=xyz");
    EXPECT_EQ(find_header(seen.headers, "Content-Length"), std::to_string(payload.size()));
    // Compared with == so that a failure does not print both multi-megabyte strings.
    EXPECT_TRUE(seen.body == payload) << "request body differs";
    ASSERT_TRUE(response->body);
    EXPECT_TRUE(response->body->view() == payload) << "response body differs";
}

// The reason phrase is taken from the server, the URL stays the requested one, a repeated header
// keeps both entries, and Set-Cookie is withheld from the answer.
TEST_F(HttpFetchWire, AnswersStatusReasonFinalUrlAndHeaders) {
    auto response =
        fetch_now(*service_, loopback_scope(), {.method = "POST", .url = server_.url("/created")});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->status_text, "Made It");
    EXPECT_EQ(response->url, server_.url("/created"));
    EXPECT_EQ(find_header(response->headers, "X-Single"), "one");
    EXPECT_EQ(count_header(response->headers, "X-Multi"), 2u);
    EXPECT_EQ(find_header(response->headers, "Content-Type"), "application/json");
    EXPECT_FALSE(find_header(response->headers, "Set-Cookie"));
    ASSERT_TRUE(response->body);
    EXPECT_EQ(response->body->view(), "{\"id\":7}");
}

// 204 and 304 arrive with no content and 205 arrives with "body", yet all three answer with no
// body at all rather than an empty one; the other statuses keep "body".
TEST_F(HttpFetchWire, NullBodyStatusesComeWithoutBody) {
    const struct {
        unsigned status;
        bool has_body;
    } cases[] = {{204, false}, {304, false}, {205, false}, {200, true}, {404, true}, {500, true}};
    for (const auto& c : cases) {
        auto response =
            fetch_now(*service_, loopback_scope(),
                      {.method = "GET", .url = server_.url("/status/" + std::to_string(c.status))});
        ASSERT_TRUE(response) << c.status << ": " << response.error();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body.has_value(), c.has_body) << c.status;
        if (c.has_body) {
            EXPECT_EQ(response->body->view(), "body") << c.status;
        }
    }
}

// The refusal names the address. The allowed request that follows gives any leaked first request
// time to be recorded, so finding exactly one request, /after, shows nothing was sent for the
// refused one.
TEST_F(HttpFetchWire, AddressOutsideTheScopeIsRefusedAndNothingIsSent) {
    Scope service_only;
    service_only.allowed_urls = {"https://api.orvane.invalid"};
    const std::string address = server_.url("/plain");
    auto response = fetch_now(*service_, service_only, {.method = "POST", .url = address});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "url not allowed on the configured scope: " + address);
    // Give a stray request every chance to arrive before looking.
    auto later =
        fetch_now(*service_, loopback_scope(), {.method = "GET", .url = server_.url("/after")});
    ASSERT_TRUE(later) << later.error();
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].path, "/after");
}

// Each request breaks one rule: a space in the method, the forbidden CONNECT method, a space in a
// header name, or a CR LF in a value. Each fails with an error starting with the listed text, and
// the server records nothing.
TEST_F(HttpFetchWire, MalformedRequestsAreRefusedBeforeSending) {
    const struct {
        FetchRequest request;
        const char* expected_start;
    } cases[] = {
        {{.method = "GE T", .url = server_.url("/x")}, "invalid HTTP method"},
        {{.method = "CONNECT", .url = server_.url("/x")}, "forbidden HTTP method"},
        {{.method = "GET", .url = server_.url("/x"), .headers = {{"bad name", "v"}}},
         "invalid header name"},
        {{.method = "GET", .url = server_.url("/x"), .headers = {{"x-a", "v\r\nInjected: 1"}}},
         "invalid header value"},
    };
    for (const auto& c : cases) {
        auto response = fetch_now(*service_, loopback_scope(), c.request);
        ASSERT_FALSE(response) << c.expected_start;
        EXPECT_TRUE(response.error().starts_with(c.expected_start)) << response.error();
    }
    EXPECT_TRUE(server_.requests().empty());
}

// Names match regardless of case. The proxy- and sec- prefixes are forbidden only with the hyphen,
// so proxyish, secret and x-sec-id pass. te is matched as a whole name, so tee passes.
TEST(HttpRequestHeaders, ForbiddenNamesIgnoreCaseAndCoverPrefixes) {
    for (const char* name :
         {"accept-charset", "ACCESS-CONTROL-REQUEST-HEADERS", "Access-Control-Request-Method",
          "dnt", "date", "expect", "set-cookie", "te", "trailer", "transfer-encoding", "upgrade",
          "Proxy-Connection", "sec-websocket-key"})
        EXPECT_TRUE(is_forbidden_request_header(name)) << name;
    for (const char* name : {"content-type", "authorization", "accept", "user-agent", "x-sec-id",
                             "proxyish", "tee", "secret"})
        EXPECT_FALSE(is_forbidden_request_header(name)) << name;
}

}  // namespace
}  // namespace zor::http::testing
