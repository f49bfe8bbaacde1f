// Limits on what one request may cost: peers that trickle, bodies without end, slow but real
// transfers that must still finish.
#include <string>
#include <thread>

#include "http_test_support.hpp"

namespace zor::http::testing {
namespace {

using namespace std::chrono_literals;

// Short windows so that a trickle is caught in seconds; the silence timeout stays long, so only
// the low-speed limit can end these requests.
HttpServiceOptions quick_limits(const TempDir& dir) {
    // Builds on options_in so the cookie jar stays in the scratch directory. The error texts below
    // spell these values as "1 KiB" and "1 s", so changing them changes the expected strings.
    HttpServiceOptions options = options_in(dir);
    options.io_timeout_seconds = 30;
    options.low_speed_window = 1s;
    options.low_speed_bytes = 1024;
    return options;
}

// Sends `head` at once, then `trickle` one byte every 100 ms until the peer goes.
RawServer::Serve trickling(std::string head, std::string trickle) {
    // Each connection gets its own copies of `head` and `trickle`. `i` cycles through `trickle`:
    // for the six-byte "1\r\nx\r\n", send number 7 repeats trickle[1], so the chunked case keeps
    // producing valid one-byte chunks.
    return [head = std::move(head), trickle = std::move(trickle)](int fd, const RawServer& server) {
        // The request head is read and dropped, so the client has finished sending before any
        // reply bytes arrive.
        RawServer::read_head(fd);
        // An empty `head` sends nothing and still returns true, so the status-line case begins
        // trickling straight away.
        if (!RawServer::send_all(fd, head)) return;
        // Only the server's destructor or a failed send ends this loop. The service must give up
        // on the request by itself long before either happens.
        for (size_t i = 0; !server.stopping(); ++i) {
            if (!RawServer::send_all(fd, std::string(1, trickle[i % trickle.size()]))) return;
            // One byte per 100 ms is about 10 bytes per 1 s window, two orders below the 1024-byte
            // floor set by quick_limits.
            std::this_thread::sleep_for(100ms);
        }
    };
}

// The three cases stall the response at different stages: inside the status line and headers,
// inside a length-framed body, and inside a chunked body. Each must end with the same low-speed
// error.
TEST(HttpLimits, APeerThatTricklesFailsTheRequestLikeALostConnection) {
    ProxyEnvironmentGuard proxies;
    const struct {
        const char* what;
        std::string head;
        std::string trickle;
    } cases[] = {
        {"status line and headers", "", "HTTP/1.1 200 OK\r\nX-Slow: yes\r\n"},
        {"body with a length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "x"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
    };
    // A new directory, server and service are made for each case, so no pooled connection or
    // cookie carries over from the case before.
    for (const auto& c : cases) {
        TempDir dir;
        RawServer server(trickling(c.head, c.trickle));
        auto service = make_service(quick_limits(dir));
        const std::string address = server.url("/api/process-replay");
        // fetch_now spins the main loop until the service's callback has delivered a result.
        auto response = fetch_now(*service, loopback_scope(), {.method = "GET", .url = address});
        ASSERT_FALSE(response) << c.what;
        // The message embeds the exact request url and the limit from quick_limits, rendered as 1
        // KiB per 1 s.
        EXPECT_EQ(response.error(), "error sending request for url (" + address +
                                        "): the transfer was too slow (less than 1 KiB in 1 s)")
            << c.what;
    }
}

// 2048 bytes every 100 ms is about 20 KiB per 1 s window, twenty times the low-speed floor, so
// only the overall limit can stop this request.
TEST(HttpLimits, APeerThatMovesJustEnoughStillEndsAtTheOverallLimit) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    // 2 KiB every 100 ms: far above the low-speed limit, and without end.
    RawServer server([](int fd, const RawServer& server) {
        RawServer::read_head(fd);
        // At about 20 KiB/s a declared 10000000-byte body would need several minutes, far past the
        // 3 s cap.
        if (!RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n")) return;
        // Sending stops when the destructor sets stopping or when the client drops the connection.
        while (!server.stopping() && RawServer::send_all(fd, std::string(2048, 'x')))
            std::this_thread::sleep_for(100ms);
    });
    auto options = quick_limits(dir);
    // The overall limit caps total time whatever the rate. 3s appears as "more than 3 s" in the
    // error.
    options.overall_limit = 3s;
    auto service = make_service(options);
    const std::string address = server.url("/api/process-replay");
    auto response = fetch_now(*service, loopback_scope(), {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "error sending request for url (" + address +
                                    "): the request took too long (more than 3 s)");
}

// Streams each response in 256-byte chunks every 100 ms (2.5 KiB/s) for `duration`, then ends it.
TestServer::Handler streaming_for(std::chrono::milliseconds duration) {
    // The chunk count is duration / 100ms. For 2s that gives 20 chunks of 256 bytes, 5120 bytes in
    // all, which is the size the test below checks.
    return [duration](SoupServerMessage* message, const std::string&) {
        // Stream lives on the heap and retains the message, so the message stays valid after the
        // handler returns while the timer keeps writing to it.
        struct Stream {
            GObjectHandle<SoupServerMessage> message;
            int chunks_left;
        };
        soup_server_message_set_status(message, 200, nullptr);
        // Chunked encoding lets the body grow over time without a length declared up front.
        soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                          SOUP_ENCODING_CHUNKED);
        auto* stream = new Stream{GObjectHandle<SoupServerMessage>::retain(message),
                                  static_cast<int>(duration / 100ms)};
        // Pausing stops the server from finishing the response when the handler returns. Each tick
        // unpauses after appending, so the new chunk goes out.
        soup_server_message_pause(message);
        // The timer runs on the default main context, so chunks are produced only while the test
        // spins that loop.
        g_timeout_add(
            100,
            [](gpointer data) -> gboolean {
                auto* stream = static_cast<Stream*>(data);
                SoupMessageBody* body =
                    soup_server_message_get_response_body(stream->message.get());
                const std::string chunk(256, 'c');
                soup_message_body_append(body, SOUP_MEMORY_COPY, chunk.data(), chunk.size());
                // Decrement first, then compare: with 20 chunks the 20th tick sets done. With
                // fewer than 100 ms of duration, chunks_left starts at 0 and the first tick ends
                // the stream.
                const bool done = --stream->chunks_left <= 0;
                // Completing the body emits the final zero-size chunk once the last 256 bytes are
                // queued.
                if (done) soup_message_body_complete(body);
                soup_server_message_unpause(stream->message.get());
                if (!done) return G_SOURCE_CONTINUE;
                // Stream, and with it the retained message reference, is released only on the last
                // tick, after the final unpause.
                delete stream;
                return G_SOURCE_REMOVE;
            },
            stream);
    };
}

TEST(HttpLimits, ARequestWaitingForAConnectionIsNotCutOffAsSlow) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    // Each answer takes two low-speed windows; the session opens six connections to a host, so
    // the seventh request waits that long before it is even sent.
    TestServer server(streaming_for(2s));
    auto service = make_service(quick_limits(dir));
    // Seven is one more than the per-host connection count, so one request sits queued for about
    // one full 2 s answer before it is sent.
    constexpr int kRequests = 7;
    // One empty slot per request, filled by its callback. The vector is never resized after this,
    // so the references captured below stay valid.
    std::vector<std::optional<zor::Result<FetchResponse>>> answers(kRequests);
    // All seven fetches are started before the loop spins, so they compete for connections at the
    // same moment.
    for (auto& answer : answers)
        service->fetch(
            loopback_scope(), {.method = "GET", .url = server.url("/slow")},
            [&answer](zor::Result<FetchResponse> result) { answer.emplace(std::move(result)); });
    ASSERT_TRUE(spin_until([&] {
        for (const auto& answer : answers)
            if (!answer) return false;
        return true;
    }));
    for (int i = 0; i < kRequests; ++i) {
        // Every request must succeed, including the one that waited in the queue; the error text
        // is printed if not.
        ASSERT_TRUE(*answers[i]) << "request " << i << ": " << answers[i]->error();
        // 20 chunks × 256 bytes = 5120 bytes, the whole 2 s stream.
        EXPECT_EQ((*answers[i])->body->size(), 20u * 256) << "request " << i;
    }
}

// Whether the server's one connection ends soon, while the main loop keeps running (the end
// happens on the server's thread, which does not wake the loop).
bool peer_sees_the_end(const RawServer& server) {
    // The 10 s deadline bounds the wait when the connection never ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.finished() == 0 && std::chrono::steady_clock::now() < deadline) {
        // Drains all pending main-loop work without blocking, so the service can act on the
        // refused transfer and close its socket.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // A short sleep between passes keeps the loop from spinning hot while the server's thread
        // notices the close.
        std::this_thread::sleep_for(5ms);
    }
    // Exactly one finished connection is required. Zero means the peer was still sending at the
    // deadline; more means extra connections were served.
    return server.finished() == 1;
}

// Answers `head` and then `body_bytes` bytes of body (none: without end) in `framing`.
RawServer::Serve sending(std::optional<size_t> body_bytes, bool chunked) {
    // The request head is consumed first. The response head then carries either chunked framing or
    // a Content-Length taken from `body_bytes`.
    return [body_bytes, chunked](int fd, const RawServer& server) {
        RawServer::read_head(fd);
        std::string head = "HTTP/1.1 200 OK\r\n";
        head += chunked ? "Transfer-Encoding: chunked\r\n"
                        : "Content-Length: " + std::to_string(*body_bytes) + "\r\n";
        if (!RawServer::send_all(fd, head + "\r\n")) return;
        const std::string block(64 * 1024, 'z');
        // With no length, SIZE_MAX stands for endless: `left` never reaches zero in practice, so
        // only stopping or a failed send ends the loop.
        size_t left = body_bytes.value_or(SIZE_MAX);
        while (left > 0 && !server.stopping()) {
            // Pieces are 64 KiB except the last. For 1 MiB + 1 bytes that is sixteen full blocks,
            // then a 1-byte piece.
            const size_t size = std::min(left, block.size());
            std::string piece = block.substr(0, size);
            if (chunked) {
                char length[32];
                // Chunk sizes are written in hex as chunked framing requires: 65536 becomes
                // "10000", 1 becomes "1".
                std::snprintf(length, sizeof length, "%zx\r\n", size);
                piece = length + piece + "\r\n";
            }
            if (!RawServer::send_all(fd, piece)) return;
            left -= size;
        }
        // Closes a chunked body with the zero-size chunk. After a stop this send may simply fail,
        // which is ignored.
        if (chunked) RawServer::send_all(fd, "0\r\n\r\n");
    };
}

// Each framing is probed on both sides of the boundary. Exactly kLimit passes and kLimit + 1 is
// refused, whether the length is declared up front or only found while reading chunks.
TEST(HttpLimits, ResponseBodiesPastTheLimitAreRefused) {
    ProxyEnvironmentGuard proxies;
    // 1 << 20 = 1048576 bytes, which the error shows as "1 MiB".
    constexpr size_t kLimit = 1 << 20;
    const struct {
        const char* what;
        std::optional<size_t> body_bytes;
        bool chunked;
        bool refused;
    } cases[] = {
        {"declared length at the limit", kLimit, false, false},
        {"declared length one past it", kLimit + 1, false, true},
        {"chunked body at the limit", kLimit, true, false},
        {"chunked body one past it", kLimit + 1, true, true},
        {"chunked body without end", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RawServer server(sending(c.body_bytes, c.chunked));
        auto options = options_in(dir);
        options.max_response_bytes = kLimit;
        auto service = make_service(options);
        const std::string address = server.url("/big");
        auto response = fetch_now(*service, loopback_scope(), {.method = "GET", .url = address});
        if (c.refused) {
            ASSERT_FALSE(response) << c.what;
            EXPECT_EQ(response.error(), "error sending request for url (" + address +
                                            "): response too large (more than 1 MiB)")
                << c.what;
            // The connection is given up, not left open with the peer still sending.
            EXPECT_TRUE(peer_sees_the_end(server)) << c.what;
        } else {
            // Accepted bodies must arrive whole, the full kLimit bytes.
            ASSERT_TRUE(response) << c.what << ": " << response.error();
            ASSERT_TRUE(response->body);
            EXPECT_EQ(response->body->size(), kLimit) << c.what;
        }
    }
}

// options_in leaves max_response_bytes at the service default, which the error below reports as 16
// MiB.
TEST(HttpLimits, TheServiceRefusesAnEndlessBodyAtSixteenMebibytes) {
    ProxyEnvironmentGuard proxies;
    TempDir dir;
    // No length plus chunked framing gives a chunked body without end.
    RawServer server(sending(std::nullopt, true));
    auto service = make_service(options_in(dir));
    const std::string address = server.url("/endless");
    auto response = fetch_now(*service, loopback_scope(), {.method = "GET", .url = address});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "error sending request for url (" + address +
                                    "): response too large (more than 16 MiB)");
    // The connection is given up, not left open with the peer still sending.
    EXPECT_TRUE(peer_sees_the_end(server));
}

// Reads the request body in small bites with pauses between them, then answers how much
// arrived.
void slow_reader(int fd, const RawServer& server) {
    // The head read may already carry the start of the body, so that part counts toward
    // `received`.
    auto [head, body] = RawServer::read_head(fd);
    const auto at = head.find("Content-Length: ");
    // The value starts 16 characters after the match, and stoul stops at the CR. Only this exact
    // capitalization is found; without it `expected` is 0 and the answer goes out at once.
    const size_t expected = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    size_t received = body.size();
    // Reads of up to 16 KiB with 10 ms pauses, together with the small receive buffer set below,
    // make the kernel hold back the uploading client.
    char buffer[16 * 1024];
    while (received < expected && !server.stopping()) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        // A closed or failed connection ends the script without an answer.
        if (count <= 0) return;
        received += static_cast<size_t>(count);
        std::this_thread::sleep_for(10ms);
    }
    const std::string answer = std::to_string(received);
    // The body is the decimal count. For a 2 MiB upload that is "2097152", sent with
    // Content-Length 7.
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                                "\r\n\r\n" + answer);
}

// Sends `total` bytes of body at about 256 KiB/s.
void slow_sender(int fd, const RawServer& server, size_t total) {
    RawServer::read_head(fd);
    if (!RawServer::send_all(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"))
        return;
    // 1 MiB in 8 KiB blocks is 128 sends, about 128 × 30 ms ≈ 3.8 s. That spans several 1 s
    // windows, each carrying far more than 1 KiB.
    const std::string block(8 * 1024, 'd');
    for (size_t sent = 0; sent < total && !server.stopping(); sent += block.size()) {
        // The last block is cut to `total - sent`, so exactly `total` bytes go out.
        if (!RawServer::send_all(fd, block.substr(0, std::min(block.size(), total - sent)))) return;
        std::this_thread::sleep_for(30ms);
    }
}

// Both directions last well beyond one low-speed window yet stay far above 1 KiB per second, so
// neither may be cut off.
TEST(HttpLimits, SlowButSteadyTransfersOutlastManyWindows) {
    ProxyEnvironmentGuard proxies;
    // 2 << 20 = 2 MiB uploaded; 1 << 20 = 1 MiB downloaded.
    constexpr size_t kUpload = 2 << 20;
    constexpr size_t kDownload = 1 << 20;
    {
        TempDir dir;
        // The 16 KiB receive buffer makes the upload pace itself to slow_reader instead of landing
        // in kernel buffers all at once.
        RawServer server(slow_reader, 16 * 1024);
        auto service = make_service(quick_limits(dir));
        FetchRequest request{.method = "POST", .url = server.url("/api/process-replay")};
        request.body = Bytes::take(std::string(kUpload, 'u'));
        auto response = fetch_now(*service, loopback_scope(), std::move(request));
        ASSERT_TRUE(response) << response.error();
        ASSERT_TRUE(response->body);
        // The server answers with the byte count it received, so "2097152" proves the whole upload
        // arrived.
        EXPECT_EQ(response->body->view(), std::to_string(kUpload));
    }
    {
        TempDir dir;
        RawServer server(
            [](int fd, const RawServer& server) { slow_sender(fd, server, kDownload); });
        auto service = make_service(quick_limits(dir));
        auto response =
            fetch_now(*service, loopback_scope(), {.method = "GET", .url = server.url("/slow")});
        ASSERT_TRUE(response) << response.error();
        ASSERT_TRUE(response->body);
        EXPECT_EQ(response->body->size(), kDownload);
    }
}

}  // namespace
}  // namespace zor::http::testing
