// http_fetch as the bridge calls it: JSON arguments and staged bytes in, JSON and bytes out.
#include "services/http/http_operations.hpp"

#include "http_test_support.hpp"

namespace zor::http::testing {
namespace {

class HttpFetchOperation : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = make_service(options_in(dir_));
        ASSERT_TRUE(service_);
        register_http_operations(table_, *service_);
    }

    zor::Result<OperationOutput> call(Json args, std::optional<Bytes> bytes = std::nullopt) {
        const OperationTable::Entry* entry = table_.find("http_fetch");
        EXPECT_TRUE(entry);
        if (!entry) return zor::fail("not registered");
        EXPECT_EQ(entry->service, "http");
        std::optional<zor::Result<OperationOutput>> out;
        entry->run(OperationInput{std::move(args), std::move(bytes), loopback_scope()},
                   [&out](zor::Result<OperationOutput> result) { out.emplace(std::move(result)); });
        if (!spin_until([&] { return out.has_value(); })) return zor::fail("no answer");
        return std::move(*out);
    }

    ProxyEnvironmentGuard proxies_;
    TempDir dir_;
    std::unique_ptr<HttpService> service_;
    OperationTable table_;
    TestServer server_{[](SoupServerMessage* message, const std::string& path) {
        if (path == "/nothing") return answer(message, 204);
        soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Reply",
                                    "yes");
        answer(message, 200, "pong", "application/json");
    }};
};

TEST_F(HttpFetchOperation, AnswersJsonAndBodyBytes) {
    const std::string sent = "{\"a\":1}";
    auto out =
        call(Json{{"method", "POST"},
                  {"url", server_.url("/ping")},
                  {"headers", Json::array({Json::array({"content-type", "application/json"})})}},
             Bytes::copy(sent.data(), sent.size()));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->value["status"], 200);
    EXPECT_EQ(out->value["statusText"], "OK");
    EXPECT_EQ(out->value["url"], server_.url("/ping"));
    EXPECT_TRUE(out->value["headers"].is_array());
    EXPECT_NE(std::find(out->value["headers"].begin(), out->value["headers"].end(),
                        Json::array({"X-Reply", "yes"})),
              out->value["headers"].end())
        << out->value.dump();
    ASSERT_TRUE(out->bytes);
    EXPECT_EQ(out->bytes->view(), "pong");
    EXPECT_EQ(server_.requests().at(0).body, sent);
    EXPECT_EQ(find_header(server_.requests().at(0).headers, "Content-Type"), "application/json");
}

TEST_F(HttpFetchOperation, NoContentAnswersNoBytes) {
    auto out =
        call(Json{{"method", "GET"}, {"url", server_.url("/nothing")}, {"headers", Json::array()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->value["status"], 204);
    EXPECT_FALSE(out->bytes);
}

TEST_F(HttpFetchOperation, MalformedArgumentsAreRejectedWithoutSending) {
    const Json cases[] = {
        Json::array(),
        Json{{"method", "GET"}},
        Json{{"method", 5}, {"url", server_.url("/")}},
        Json{{"url", server_.url("/")}, {"headers", Json{{"a", "b"}}}},
        Json{{"url", server_.url("/")}, {"headers", Json::array({Json::array({"a"})})}},
        Json{{"url", server_.url("/")}, {"headers", Json::array({Json::array({"a", 1})})}},
    };
    for (const Json& args : cases) {
        auto out = call(args);
        EXPECT_FALSE(out) << args.dump();
        if (!out) {
            EXPECT_TRUE(out.error().starts_with("http_fetch: ")) << out.error();
        }
    }
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zor::http::testing
