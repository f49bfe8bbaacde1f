// In-process servers and a main-loop driver for the HTTP service tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/glib_handles.hpp"
#include "services/http/http_service.hpp"

namespace zor::http::testing {

// Runs the default main context until `ready` holds; gives up (and fails the test) after a
// generous guard so that a broken service cannot hang the suite.
inline bool spin_until(const std::function<bool()>& ready, unsigned guard_seconds = 60) {
    // The guard flag lives on this stack frame, so the timeout must be removed before returning if
    // it has not fired. The blocking iteration below wakes at the latest when the guard fires.
    bool expired = false;
    guint guard = g_timeout_add_seconds(
        guard_seconds,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!ready() && !expired) g_main_context_iteration(nullptr, TRUE);
    // Once fired, the source has removed itself by returning G_SOURCE_REMOVE; removing its id
    // again would make GLib warn.
    if (!expired) g_source_remove(guard);
    EXPECT_FALSE(expired) << "no answer from the main loop";
    return !expired;
}

inline zor::Result<FetchResponse> fetch_now(HttpService& service, const Scope& scope,
                                            FetchRequest request) {
    std::optional<zor::Result<FetchResponse>> answer;
    // The callback fills `answer`, which the spin below polls.
    service.fetch(scope, std::move(request), [&answer](zor::Result<FetchResponse> result) {
        answer.emplace(std::move(result));
    });
    if (!spin_until([&] { return answer.has_value(); })) return zor::fail("test: no answer");
    return std::move(*answer);
}

inline Scope loopback_scope() {
    Scope scope;
    scope.allowed_urls = {"http://127.0.0.1:*/*", "https://127.0.0.1:*/*"};
    return scope;
}

// Names are compared case-insensitively in ASCII, and the first match wins. nullopt means absent,
// which tests use to show a header was dropped.
inline std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    return std::nullopt;
}

// Counts every occurrence, so a header sent twice gives 2.
inline size_t count_header(const HeaderList& headers, std::string_view name) {
    size_t count = 0;
    for (const auto& [key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) ++count;
    return count;
}

// A scratch directory removed with everything in it.
class TempDir {
  public:
    TempDir() {
        GErrorHandle error;
        // Creates a new directory from the template in the system temp directory. A failure is
        // reported as a test failure with the GError text.
        GCharHandle path(g_dir_make_tmp("orvane-http-XXXXXX", error.out()));
        EXPECT_TRUE(path) << error_text(error.get());
        path_ = path.get();
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
};

// A SoupServer on 127.0.0.1 that records every request and lets the test answer it.
class TestServer {
  public:
    using Handler = std::function<void(SoupServerMessage* message, const std::string& path)>;

    // Listens on port 0 so the OS picks a free port, which is read back from the server's URIs.
    explicit TestServer(Handler handler, GTlsCertificate* certificate = nullptr)
        : handler_(std::move(handler)) {
        server_ = GObjectHandle<SoupServer>::adopt(
            certificate ? soup_server_new("tls-certificate", certificate, nullptr)
                        : soup_server_new(nullptr, nullptr));
        // A null path registers the handler for every path. `this` is the user data, so copying is
        // deleted to keep that pointer valid.
        soup_server_add_handler(server_.get(), nullptr, &TestServer::on_request, this, nullptr);
        GErrorHandle error;
        auto options = static_cast<SoupServerListenOptions>(
            SOUP_SERVER_LISTEN_IPV4_ONLY | (certificate ? SOUP_SERVER_LISTEN_HTTPS : 0));
        EXPECT_TRUE(soup_server_listen_local(server_.get(), 0, options, error.out()))
            << error_text(error.get());
        GSList* uris = soup_server_get_uris(server_.get());
        if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        // The URI list is owned by the caller, so each GUri is unreffed and the list freed.
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        scheme_ = certificate ? "https" : "http";
    }
    // Disconnecting closes the listeners before handler_ and the recorded requests are destroyed.
    ~TestServer() { soup_server_disconnect(server_.get()); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    const std::vector<RecordedRequest>& requests() const { return requests_; }

  private:
    // The request is recorded before the handler runs, so requests() includes it even when the
    // handler only redirects.
    static void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                           gpointer data) {
        auto* self = static_cast<TestServer*>(data);
        RecordedRequest recorded;
        recorded.method = soup_server_message_get_method(message);
        recorded.path = path;
        soup_message_headers_foreach(
            soup_server_message_get_request_headers(message),
            [](const char* name, const char* value, gpointer list) {
                static_cast<HeaderList*>(list)->emplace_back(name, value);
            },
            &recorded.headers);
        // Flattening joins the request body into one GBytes. An empty body may yield null data,
        // hence the "" fallback.
        GBytesHandle body(soup_message_body_flatten(soup_server_message_get_request_body(message)));
        gsize size = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
        recorded.body.assign(bytes ? bytes : "", size);
        self->requests_.push_back(std::move(recorded));
        self->handler_(message, path);
    }

    Handler handler_;
    GObjectHandle<SoupServer> server_;
    std::string scheme_;
    int port_ = 0;
    std::vector<RecordedRequest> requests_;
};

// With an empty body only the status is set and no response body is attached, which is how 204 is
// answered.
inline void answer(SoupServerMessage* message, unsigned status, std::string_view body = {},
                   const char* content_type = "text/plain") {
    soup_server_message_set_status(message, status, nullptr);
    if (!body.empty())
        soup_server_message_set_response(message, content_type, SOUP_MEMORY_COPY, body.data(),
                                         body.size());
}

// A listening TCP socket on 127.0.0.1 at a free port, which is stored in `port`.
// `receive_buffer`: a small one makes the kernel hold back a fast sender.
inline int listen_on_loopback(int& port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer size is set before listen so accepted sockets take it from the listener.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    // A backlog of 8 lets further connections wait while the single thread serves the current one.
    EXPECT_EQ(::listen(fd, 8), 0);
    // bind used port 0, so getsockname reports the port the kernel picked.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return fd;
}

// A bare TCP server on 127.0.0.1 whose thread plays `serve` on each connection, one at a time:
// for peers that misbehave at the byte level (trickling, endless, slow readers).
class RawServer {
  public:
    using Serve = std::function<void(int fd, const RawServer& server)>;

    // The socket is listening before the thread starts, so url() can be used as soon as the
    // constructor returns.
    explicit RawServer(Serve serve, int receive_buffer = 0) : serve_(std::move(serve)) {
        listener_ = listen_on_loopback(port_, receive_buffer);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~RawServer() {
        // Setting `stopping_` first makes the serve loops and accept_loop exit. Shutting down the
        // listener makes a blocked accept4 fail, and only then is the thread joined and the
        // listener closed.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // A script blocked on a peer that neither reads nor hangs up must not hold the test.
        if (const int fd = connection_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    bool stopping() const { return stopping_; }
    // Connections whose `serve` has returned (the peer hung up, or the script ended).
    int finished() const { return finished_; }

    // The request head (up to the blank line) and whatever of the body came with it.
    static std::pair<std::string, std::string> read_head(int fd) {
        // Reads until the blank line. A peer that closes early yields whatever arrived, with an
        // empty body part.
        std::string data;
        char buffer[4096];
        for (;;) {
            // The buffer is checked before each recv, so a head that is already complete is
            // returned without blocking.
            if (auto end = data.find("\r\n\r\n"); end != std::string::npos)
                return {data.substr(0, end + 4), data.substr(end + 4)};
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) return {data, {}};
            data.append(buffer, static_cast<size_t>(count));
        }
    }
    // False once the peer has gone.
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would kill the test process.
            const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(count));
        }
        return true;
    }

  private:
    // Connections are served one at a time; the next accept4 waits until `serve_` returns.
    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Published so the destructor, running on the test thread, can shut down the active
            // connection.
            connection_ = fd;
            serve_(fd, *this);
            connection_ = -1;
            ::close(fd);
            // Counted after close, so a finished() increase means the server side has closed that
            // socket.
            ++finished_;
        }
    }

    Serve serve_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the test thread reads these while the server thread writes them.
    std::atomic<bool> stopping_ = false;
    std::atomic<int> finished_ = 0;
    std::atomic<int> connection_ = -1;
    std::thread thread_;
};

// Proxy variables of the machine running the tests must not reroute loopback requests.
class ProxyEnvironmentGuard {
  public:
    // Each variable that is set is saved before all eight are unset.
    ProxyEnvironmentGuard() {
        for (const char* name : kNames) {
            if (const char* value = g_getenv(name)) saved_.emplace_back(name, value);
            g_unsetenv(name);
        }
    }
    ~ProxyEnvironmentGuard() {
        // All eight are cleared first, then only the originally set ones are restored, so anything
        // a test set is removed.
        for (const char* name : kNames) g_unsetenv(name);
        for (const auto& [name, value] : saved_) g_setenv(name.c_str(), value.c_str(), TRUE);
    }

  private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                             "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Options for a service that keeps its cookies inside `dir`.
inline HttpServiceOptions options_in(const TempDir& dir) {
    HttpServiceOptions options;
    options.cookie_jar_path = dir.path() + "/cookies.txt";
    // 20 s of silence before a request fails; quick_limits raises it to 30.
    options.io_timeout_seconds = 20;
    return options;
}

inline std::unique_ptr<HttpService> make_service(HttpServiceOptions options) {
    auto service = std::make_unique<HttpService>(std::move(options));
    // The streamed message is evaluated only when the check fails, that is when setup_error holds
    // a value, so the dereference is reached only then.
    EXPECT_FALSE(service->setup_error()) << *service->setup_error();
    return service;
}

}  // namespace zor::http::testing
