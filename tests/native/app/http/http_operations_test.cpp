// http_fetch as the bridge calls it: JSON arguments and staged bytes in, JSON and bytes out.
#include "services/http/http_operations.hpp"

#include "http_test_support.hpp"
#include "services/fs/handle_table.hpp"

namespace zor::http::testing {
namespace {

// Each test gets a fresh service, an operation table with the HTTP operations registered on it,
// and a TestServer. The server answers "/nothing" with 204 and every other path with "pong".
class HttpFetchOperation : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = make_service(options_in(dir_));
        ASSERT_TRUE(service_);
        // Registration must happen before call() looks up "http_fetch".
        register_http_operations(table_, *service_);
    }

    // call() runs the registered entry as the bridge would, then spins the main loop until the
    // callback fires. A missing entry or a timeout becomes a failed result, so tests can still
    // assert on it.
    zor::Result<OperationOutput> call(Json args, std::optional<Bytes> bytes = std::nullopt) {
        const OperationTable::Entry* entry = table_.find("http_fetch");
        EXPECT_TRUE(entry);
        if (!entry) return zor::fail("not registered");
        // The entry must be filed under the "http" service.
        EXPECT_EQ(entry->service, "http");
        std::optional<zor::Result<OperationOutput>> out;
        entry->run(OperationInput{std::move(args), std::move(bytes), loopback_scope()},
                   [&out](zor::Result<OperationOutput> result) { out.emplace(std::move(result)); });
        if (!spin_until([&] { return out.has_value(); })) return zor::fail("no answer");
        return std::move(*out);
    }

    // Members are destroyed in reverse order: the server goes first and the proxy variables are
    // restored last.
    ProxyEnvironmentGuard proxies_;
    TempDir dir_;
    std::unique_ptr<HttpService> service_;
    OperationTable table_;
    TestServer server_{[](SoupServerMessage* message, const std::string& path) {
        // 204 is answered with no body at all.
        if (path == "/nothing") return answer(message, 204);
        soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Reply",
                                    "yes");
        // Every other path gets 200, an X-Reply header and the body "pong".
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
    // Headers come back as [name, value] pairs. The test looks for the server's X-Reply pair and
    // dumps the whole JSON if it is missing.
    EXPECT_NE(std::find(out->value["headers"].begin(), out->value["headers"].end(),
                        Json::array({"X-Reply", "yes"})),
              out->value["headers"].end())
        << out->value.dump();
    ASSERT_TRUE(out->bytes);
    EXPECT_EQ(out->bytes->view(), "pong");
    // The staged bytes became the request body unchanged, and the lowercase content-type pair
    // arrived as Content-Type, since the lookup ignores case.
    EXPECT_EQ(server_.requests().at(0).body, sent);
    EXPECT_EQ(find_header(server_.requests().at(0).headers, "Content-Type"), "application/json");
}

TEST_F(HttpFetchOperation, NoContentAnswersNoBytes) {
    auto out =
        call(Json{{"method", "GET"}, {"url", server_.url("/nothing")}, {"headers", Json::array()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->value["status"], 204);
    // A 204 answer yields no bytes object at all, not an empty buffer.
    EXPECT_FALSE(out->bytes);
}

TEST_F(HttpFetchOperation, MalformedArgumentsAreRejectedWithoutSending) {
    // In order, the cases are: arguments not an object, no url, a method that is not a string,
    // headers as an object instead of a list, a one-element header pair, and a header value that
    // is not a string.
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
    // The server recorded nothing, so every case was refused before any request was sent.
    EXPECT_TRUE(server_.requests().empty());
}

// Kept content in the process-wide table for the length of one test.
class KeptBytes {
  public:
    // add_bytes returns a result that is unwrapped with value(). The rid it holds is closed in the
    // destructor, and copying is deleted so it is closed only once.
    explicit KeptBytes(const std::string& content)
        : rid_(services::fs::handle_table()
                   .add_bytes(Bytes::copy(content.data(), content.size()),
                              services::fs::handle_table().page())
                   .value()) {}
    ~KeptBytes() { services::fs::handle_table().close(rid_); }
    KeptBytes(const KeptBytes&) = delete;
    KeptBytes& operator=(const KeptBytes&) = delete;
    std::uint32_t rid() const { return rid_; }

  private:
    std::uint32_t rid_;
};

// Deterministic filler where byte i is (i × 31 + seed) >> 3, truncated to char. Different seeds
// give different contents, so a misplaced or repeated slice shows up as a byte mismatch.
std::string patterned(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) >> 3);
    return out;
}

TEST_F(HttpFetchOperation, SendsABodyOfStagedSlicesAndKeptContentInOrder) {
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
    const std::string tail = "\r\n--b--\r\n";
    // 3 MiB + 17 bytes = 3145745 bytes of kept content.
    const KeptBytes large(patterned(3 * 1024 * 1024 + 17, 5));
    const KeptBytes small(patterned(10, 9));
    // The contents are read back from the table to build each case's expected body.
    const std::string large_content(services::fs::handle_table().bytes(large.rid())->view());
    const std::string small_content(services::fs::handle_table().bytes(small.rid())->view());

    struct Case {
        const char* name;
        Json parts;
        std::string staged;
        std::string expected;
    };
    // Staged parts consume the staged buffer front to back, and rid parts splice in kept content.
    // In the first case the head bytes are taken first, then the large content, then the tail
    // bytes, using up head + tail exactly.
    const Case cases[] = {
        {"head, kept, tail",
         Json::array({Json{{"staged", head.size()}}, Json{{"rid", large.rid()}},
                      Json{{"staged", tail.size()}}}),
         head + tail, head + large_content + tail},
        {"kept only", Json::array({Json{{"rid", large.rid()}}}), "", large_content},
        {"two kept, one twice, around empty slices",
         Json::array({Json{{"staged", 0}}, Json{{"rid", small.rid()}}, Json{{"staged", 2}},
                      Json{{"rid", small.rid()}}, Json{{"rid", large.rid()}}}),
         "--", small_content + "--" + small_content + large_content},
    };
    for (const Case& item : cases) {
        const std::size_t before = server_.requests().size();
        std::optional<Bytes> staged;
        // An empty `staged` string means no bytes object is passed at all, as in "kept only".
        if (!item.staged.empty()) staged = Bytes::copy(item.staged.data(), item.staged.size());
        auto out = call(Json{{"method", "POST"},
                             {"url", server_.url("/upload")},
                             {"headers", Json::array({Json::array({"content-type", "x/y"})})},
                             {"body", item.parts}},
                        std::move(staged));
        ASSERT_TRUE(out) << item.name << ": " << out.error();
        EXPECT_EQ(out->value["status"], 200) << item.name;
        // Each case must produce exactly one request.
        ASSERT_EQ(server_.requests().size(), before + 1) << item.name;
        const RecordedRequest& seen = server_.requests().back();
        EXPECT_EQ(seen.body.size(), item.expected.size()) << item.name;
        // Compared with ==, so a mismatch reports only "body differs" instead of printing
        // megabytes of both bodies.
        EXPECT_TRUE(seen.body == item.expected) << item.name << ": body differs";
        // Content-Length must equal the summed part lengths.
        EXPECT_EQ(find_header(seen.headers, "Content-Length"), std::to_string(item.expected.size()))
            << item.name;
        EXPECT_EQ(find_header(seen.headers, "Content-Type"), "x/y") << item.name;
    }
}

TEST_F(HttpFetchOperation, BodyPartsThatDoNotAddUpAreRefusedWithoutSending) {
    // The rid of bytes that were added and then closed when the lambda's KeptBytes was destroyed.
    const std::uint32_t released = [] {
        const KeptBytes gone("gone");
        return gone.rid();
    }();
    const KeptBytes kept("abc");
    struct Case {
        Json parts;
        std::string staged;
        std::string error;
    };
    // The cases cover a released rid, an unknown rid, 5 staged bytes asked of 4 sent, 2 of 4
    // staged bytes used, 2 staged bytes with no staged part, a negative rid, a part with both
    // keys, a part that is not an object, and a body that is not a list.
    const Case cases[] = {
        {Json::array({Json{{"rid", released}}}), "",
         "http_fetch: no kept bytes under resource id " + std::to_string(released)},
        {Json::array({Json{{"rid", 4000000000u}}}), "",
         "http_fetch: no kept bytes under resource id 4000000000"},
        {Json::array({Json{{"staged", 5}}}), "abcd",
         "http_fetch: body parts need more staged bytes than were sent"},
        {Json::array({Json{{"staged", 2}}, Json{{"rid", kept.rid()}}}), "abcd",
         "http_fetch: staged bytes left over after the body parts"},
        {Json::array({Json{{"rid", kept.rid()}}}), "ab",
         "http_fetch: staged bytes left over after the body parts"},
        {Json::array({Json{{"rid", -1}}}), "",
         "http_fetch: each body part must be {staged: length} or {rid: id}"},
        {Json::array({Json{{"rid", kept.rid()}, {"staged", 0}}}), "",
         "http_fetch: each body part must be {staged: length} or {rid: id}"},
        {Json::array({Json("abc")}), "",
         "http_fetch: each body part must be {staged: length} or {rid: id}"},
        {Json{{"rid", kept.rid()}}, "", "http_fetch: body must be a list of parts"},
    };
    for (const Case& item : cases) {
        std::optional<Bytes> staged;
        if (!item.staged.empty()) staged = Bytes::copy(item.staged.data(), item.staged.size());
        auto out =
            call(Json{{"method", "POST"}, {"url", server_.url("/upload")}, {"body", item.parts}},
                 std::move(staged));
        ASSERT_FALSE(out) << item.parts.dump();
        EXPECT_EQ(out.error(), item.error);
    }
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zor::http::testing
