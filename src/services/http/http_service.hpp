// The native HTTP client behind http_fetch: one libsoup session for the whole process.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_handles.hpp"
#include "common/operation.hpp"
#include "common/result.hpp"
#include "services/http/request_headers.hpp"

namespace zor::http {

struct HttpServiceOptions {
    // A server that stops answering for this long fails the request instead of stalling it.
    unsigned io_timeout_seconds = 30;
    // The silence timeout misses a peer that trickles a byte a second: a request that moves
    // fewer than `low_speed_bytes` (sent and received) in one window fails the same way. The
    // windows start once the request is sent, not while it waits for a free connection.
    std::chrono::milliseconds low_speed_window = std::chrono::seconds(30);
    std::size_t low_speed_bytes = 1024;
    // Whatever the pace, a request ends after this long from the call: a peer that moves just
    // enough to pass the low-speed limit cannot keep it going for days. Long enough for the
    // largest upload (a 40 MiB replay, about 5.6 minutes at 1 Mbit/s) with room for a slower
    // uplink, the connection and the service's answer.
    std::chrono::milliseconds overall_limit = std::chrono::minutes(10);
    // The service answers small JSON; anything past this is refused rather than buffered.
    std::size_t max_response_bytes = std::size_t{16} << 20;
    // None: cookies.txt in the application's cache directory.
    std::optional<std::string> cookie_jar_path;
    // None: the embedded Mozilla roots. The only certificates trusted; the system store never is.
    std::optional<std::string> trust_pem;
    int max_redirects = 10;
};

struct FetchRequest {
    std::string method = "GET";
    std::string url = {};
    HeaderList headers = {};
    std::optional<Bytes> body = {};
    // When not empty, the body is these, sent one after the other without being joined (`body`
    // is then not used).
    std::vector<Bytes> body_parts = {};
};

struct FetchResponse {
    unsigned status = 0;
    std::string status_text;
    std::string url;  // after redirects
    HeaderList headers;
    std::optional<Bytes> body;  // none for statuses that carry no body (101, 103, 204, 205, 304)
};

using FetchDone = std::function<void(zor::Result<FetchResponse>)>;

class HttpService {
  public:
    // Never fails: when the trust store cannot be built, every request fails with that reason
    // (there is no fallback to another set of roots). Nothing is set up until it is needed.
    explicit HttpService(HttpServiceOptions options = {});
    // Requests still in flight are cancelled; each still gets its `done`, with a failure.
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Checks the address against the scope first (nothing is sent otherwise), then sends the
    // request on the thread-default main context. Returns at once; `done` runs exactly once, on
    // that context, possibly before this returns (rejections).
    void fetch(const Scope& scope, FetchRequest request, FetchDone done);

    // Why the service cannot send anything, if it cannot. Sets the session up if no request
    // has done so yet.
    const std::optional<std::string>& setup_error();

  private:
    // The trust store, the session and the cookie jar are made at the first request: none of
    // them is needed to show the window, and the trust store alone takes tens of milliseconds.
    void set_up();

    HttpServiceOptions options_;
    bool set_up_ = false;
    GObjectHandle<SoupSession> session_;
    int max_redirects_;
    std::optional<std::string> setup_error_;
};

}  // namespace zor::http
