// Transport: stalled servers, certificate trust and proxies from the environment.
#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <string>

#include "http_test_support.hpp"
#include "services/http/trust_store.hpp"

namespace zor::http::testing {
namespace {

// A listening socket that the kernel completes connections on but nobody ever answers.
class SilentListener {
  public:
    SilentListener() { fd_ = listen_on_loopback(port_); }
    // Closing the socket makes the port refuse new connections, which the refused-connection test
    // relies on after the listener goes out of scope.
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The TCP connection completes in the listener's backlog but no byte ever comes back, so the
// failure has to come from the service's own timeout. The error text must begin with the fixed
// prefix that carries the full URL.
TEST(HttpTransport, AServerThatNeverAnswersFailsTheRequest) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    SilentListener silent;
    auto options = options_in(dir);
    // Two seconds keeps the test short while still going through the I/O timeout path.
    options.io_timeout_seconds = 2;
    auto service = make_service(options);
    ASSERT_TRUE(service);
    const std::string address = silent.url("/upload");
    auto response = fetch_now(*service, loopback_scope(), {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("error sending request for url (" + address + "): "))
        << response.error();
}

// Destroying the service while a request is still waiting on the silent listener must answer its
// callback exactly once, with an error.
TEST(HttpTransport, RequestsInFlightFailWhenTheServiceGoesAway) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    SilentListener silent;
    auto service = make_service(options_in(dir));
    ASSERT_TRUE(service);
    int answers = 0;
    std::optional<zor::Result<FetchResponse>> answer;
    // The callback counts its calls and keeps the result, so a second call would show up in
    // `answers` even after `answer` is already set.
    service->fetch(loopback_scope(), {.method = "GET", .url = silent.url("/slow")},
                   [&](zor::Result<FetchResponse> result) {
                       ++answers;
                       answer.emplace(std::move(result));
                   });
    // The reset happens before the main loop has had a chance to run, so the request is certainly
    // still in flight.
    service.reset();
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    // Let anything still queued run, then make sure nothing answered twice.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(answers, 1);
}

// A trust_pem that does not parse still yields a service object, but setup_error is set. Every
// fetch then fails with the standard prefix followed by that exact setup error.
TEST(HttpTransport, AnUnusableTrustStoreRefusesEveryRequest) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    TestServer server(
        [](SoupServerMessage* message, const std::string&) { answer(message, 200, "ok"); });
    auto options = options_in(dir);
    options.trust_pem = "this is not a certificate";
    HttpService service(options);
    ASSERT_TRUE(service.setup_error());
    const std::string address = server.url("/");
    auto response = fetch_now(service, loopback_scope(), {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(),
              "error sending request for url (" + address + "): " + *service.setup_error());
    // An empty request log shows the refusal happened before any connection reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, RefusedConnectionFailsWithTheAddressInTheText) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    std::string address;
    {
        // The listener is destroyed at the end of this block, so `address` names a loopback port
        // that nothing listens on any more.
        SilentListener closed_soon;
        address = closed_soon.url("/x");
    }
    auto service = make_service(options_in(dir));
    ASSERT_TRUE(service);
    auto response = fetch_now(*service, loopback_scope(), {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("error sending request for url (" + address + "): "))
        << response.error();
}

// A self-signed certificate for 127.0.0.1, made once for the suite.
class HttpTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // It is heap-allocated so the directory outlives every test and is removed only in
        // TearDownTestSuite.
        dir_ = new TempDir();
        cert_path_ = dir_->path() + "/cert.pem";
        const std::string key_path = dir_->path() + "/key.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key_path + "' -out '" + cert_path_ + "'";
        gint status = -1;
        GErrorHandle error;
        GCharHandle out;
        GCharHandle err;
        ASSERT_TRUE(
            g_spawn_command_line_sync(command.c_str(), out.out(), err.out(), &status, error.out()))
            << error_text(error.get());
        // A command that ran but exited non-zero is reported here with openssl's stderr.
        ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "openssl failed: " << err.get();
        certificate_ =
            g_tls_certificate_new_from_files(cert_path_.c_str(), key_path.c_str(), error.out());
        ASSERT_TRUE(certificate_) << error_text(error.get());
    }
    static void TearDownTestSuite() {
        // g_clear_object drops the reference and nulls the pointer, leaving no stale certificate
        // for a later suite.
        g_clear_object(&certificate_);
        delete dir_;
        dir_ = nullptr;
    }
    // Reads the whole certificate file into a string; an unreadable file gives an empty string.
    static std::string certificate_pem() {
        std::ifstream file(cert_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::string cert_path_;
    static inline GTlsCertificate* certificate_ = nullptr;

    // These are per-test members, so each test gets a fresh guard and its own temporary directory
    // for options_in.
    ProxyEnvironmentGuard proxies_;
    TempDir jar_dir_;
};

// With no trust_pem, the service's trust set does not contain this self-signed certificate. The
// handshake fails, and the handler never records a request.
TEST_F(HttpTls, SelfSignedServerIsRefusedWithTheEmbeddedRoots) {
    ASSERT_TRUE(certificate_);
    TestServer server(
        [](SoupServerMessage* message, const std::string&) { answer(message, 200, "secret"); },
        certificate_);
    auto service = make_service(options_in(jar_dir_));
    ASSERT_TRUE(service);
    const std::string address = server.url("/");
    auto response = fetch_now(*service, loopback_scope(), {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("error sending request for url (" + address + "): "))
        << response.error();
    EXPECT_TRUE(server.requests().empty());
}

// Trusting the server's own certificate as the root lets the same handshake succeed, and the body
// arrives intact.
TEST_F(HttpTls, TheSameServerIsAcceptedWhenItsCertificateIsTheTrustedRoot) {
    ASSERT_TRUE(certificate_);
    TestServer server(
        [](SoupServerMessage* message, const std::string&) { answer(message, 200, "secret"); },
        certificate_);
    auto options = options_in(jar_dir_);
    options.trust_pem = certificate_pem();
    auto service = make_service(options);
    ASSERT_TRUE(service);
    auto response =
        fetch_now(*service, loopback_scope(), {.method = "GET", .url = server.url("/")});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200u);
    ASSERT_TRUE(response->body);
    EXPECT_EQ(response->body->view(), "secret");
}

// Two calls with the same PEM must return equal values, meaning one shared database per trust set.
// The check on the text also ensures the embedded roots hold at least one PEM certificate.
TEST(HttpTrustStore, OneDatabasePerTrustSet) {
    auto first = trust_database(kMozillaRootsPem);
    auto again = trust_database(kMozillaRootsPem);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*first, *again);
    EXPECT_NE(kMozillaRootsPem.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST(HttpTransport, ProxiesComeFromTheEnvironment) {
    TestServer proxy(
        [](SoupServerMessage* message, const std::string&) { answer(message, 200, "via proxy"); });
    TestServer direct(
        [](SoupServerMessage* message, const std::string&) { answer(message, 200, "direct"); });
    const std::string unresolvable = "http://service.invalid/api/ping";
    const struct {
        std::vector<std::pair<const char*, std::string>> environment;
        std::string url;
        const char* expected;
    } cases[] = {
        {{{"http_proxy", proxy.origin()}}, unresolvable, "via proxy"},
        {{{"HTTP_PROXY", proxy.origin().substr(7)}}, unresolvable, "via proxy"},
        {{{"all_proxy", proxy.origin()}}, unresolvable, "via proxy"},
        {{{"http_proxy", proxy.origin()}, {"no_proxy", "localhost, 127.0.0.1"}},
         direct.url("/api/ping"),
         "direct"},
        {{{"http_proxy", proxy.origin()}, {"no_proxy", "*"}}, direct.url("/api/ping"), "direct"},
        {{{"https_proxy", proxy.origin()}}, direct.url("/api/ping"), "direct"},
    };
    Scope scope = loopback_scope();
    // Admits the unresolvable host, so the proxied cases get past the scope check and reach the
    // transport.
    scope.allowed_urls.push_back("http://service.invalid/*");

    for (const auto& c : cases) {
        // A guard and a service are made per case, so one case's variables never affect the next.
        ProxyEnvironmentGuard proxies;
        for (const auto& [name, value] : c.environment) g_setenv(name, value.c_str(), TRUE);
        TempDir dir;
        auto service = make_service(options_in(dir));
        // Counting before the fetch ties the checks below to this case's request alone.
        size_t proxied_before = proxy.requests().size();
        auto response = fetch_now(*service, scope, {.method = "GET", .url = c.url});
        ASSERT_TRUE(response) << c.url << ": " << response.error();
        ASSERT_TRUE(response->body);
        EXPECT_EQ(response->body->view(), c.expected) << c.environment.front().first;
        if (std::string_view(c.expected) == "via proxy") {
            ASSERT_EQ(proxy.requests().size(), proxied_before + 1);
            // The proxy must see the original Host and path, not the proxy's own address.
            EXPECT_EQ(find_header(proxy.requests().back().headers, "Host"), "service.invalid");
            EXPECT_EQ(proxy.requests().back().path, "/api/ping");
        }
    }
}

}  // namespace
}  // namespace zor::http::testing
