#include "services/http/http_service.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "permissions/address_scope.hpp"
#include "services/http/cookie_jar.hpp"
#include "services/http/proxy_environment.hpp"
#include "services/http/trust_store.hpp"

namespace zor::http {
namespace {

using GUriHandle = GHandle<GUri, g_uri_unref>;

// Methods are case-sensitive except the standard ones, which are upper-cased as a browser would.
zor::Result<std::string> normalize_method(const std::string& method) {
    if (!is_http_token(method)) return zor::fail("invalid HTTP method: " + method);
    static constexpr std::array<std::string_view, 6> kNormalized{"DELETE",  "GET",  "HEAD",
                                                                 "OPTIONS", "POST", "PUT"};
    static constexpr std::array<std::string_view, 3> kForbidden{"CONNECT", "TRACE", "TRACK"};
    for (std::string_view forbidden : kForbidden)
        if (g_ascii_strcasecmp(method.c_str(), forbidden.data()) == 0)
            return zor::fail("forbidden HTTP method: " + method);
    for (std::string_view known : kNormalized)
        if (g_ascii_strcasecmp(method.c_str(), known.data()) == 0) return std::string(known);
    return method;
}

bool has_null_body(unsigned status) {
    return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

int effective_port(GUri* uri) {
    int port = g_uri_get_port(uri);
    if (port > 0) return port;
    return g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0 ? 443 : 80;
}

bool same_origin(GUri* a, GUri* b) {
    const char* host_a = g_uri_get_host(a);
    const char* host_b = g_uri_get_host(b);
    return g_ascii_strcasecmp(g_uri_get_scheme(a), g_uri_get_scheme(b)) == 0 && host_a && host_b &&
           g_ascii_strcasecmp(host_a, host_b) == 0 && effective_port(a) == effective_port(b);
}

std::string size_text(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string duration_text(std::chrono::milliseconds window) {
    if (window.count() >= 60000 && window.count() % 60000 == 0)
        return std::to_string(window.count() / 60000) + " min";
    if (window.count() % 1000 == 0) return std::to_string(window.count() / 1000) + " s";
    return std::to_string(window.count()) + " ms";
}

using GByteArrayHandle = GHandle<GByteArray, g_byte_array_unref>;

// Why a request was cut off by this service rather than failed by the network.
enum class Abort { None, TooManyRedirects, RedirectRefused, TooSlow, TooLong, TooLarge };

// Everything one request needs until its answer; owned by whichever callback runs next.
struct PendingFetch {
    PendingFetch() = default;
    PendingFetch(const PendingFetch&) = delete;
    PendingFetch& operator=(const PendingFetch&) = delete;
    // The message may outlive this: nothing of libsoup may call back into it afterwards.
    ~PendingFetch() {
        if (starting_handler) g_signal_handler_disconnect(message.get(), starting_handler);
        if (restarted_handler) g_signal_handler_disconnect(message.get(), restarted_handler);
        if (wrote_handler) g_signal_handler_disconnect(message.get(), wrote_handler);
        if (network_handler) g_signal_handler_disconnect(message.get(), network_handler);
        if (watchdog) g_source_remove(watchdog);
        if (deadline) g_source_remove(deadline);
    }

    GObjectHandle<SoupMessage> message;
    GObjectHandle<GCancellable> cancellable;
    GUriHandle first_uri;
    std::string url;
    int max_redirects = 0;
    int redirects = 0;
    Abort abort = Abort::None;
    std::string abort_reason;
    Scope scope;  // redirect targets pass the same address check as the first address
    gulong starting_handler = 0;
    gulong restarted_handler = 0;
    gulong wrote_handler = 0;
    gulong network_handler = 0;
    // Low-speed limit: bytes received, and bytes of the request body handed to the socket, since
    // the last tick of the watchdog. It starts when the request goes out: a request waiting for
    // a free connection moves nothing and is not slow.
    guint watchdog = 0;
    // The overall limit, from the call on.
    guint deadline = 0;
    std::chrono::milliseconds overall_limit{};
    std::size_t moved = 0;
    // Bytes handed over are not bytes sent: the kernel's send buffer can swallow megabytes at
    // once and then drain slowly. What still waits there counts only once it has left.
    GObjectHandle<GSocket> socket;
    std::size_t unsent_at_tick = 0;
    std::size_t low_speed_bytes = 0;
    std::chrono::milliseconds low_speed_window{};
    std::size_t max_body = 0;
    GObjectHandle<GInputStream> body_stream;
    GByteArrayHandle body;
    FetchResponse response;
    FetchDone done;

    void cut_off(Abort why, std::string reason) {
        if (abort != Abort::None) return;
        abort = why;
        abort_reason = std::move(reason);
        g_cancellable_cancel(cancellable.get());
    }
};

void fail(std::unique_ptr<PendingFetch> pending, const std::string& reason) {
    // Whatever libsoup still does for this message ends with the cancellation; a body cut short
    // is closed, which gives its connection up (dropping it unclosed would keep it open).
    g_cancellable_cancel(pending->cancellable.get());
    if (GInputStream* stream = pending->body_stream.release())
        g_input_stream_close_async(
            stream, G_PRIORITY_DEFAULT, pending->cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer) {
                auto owned = GObjectHandle<GInputStream>::adopt(G_INPUT_STREAM(source));
                g_input_stream_close_finish(owned.get(), result, nullptr);
            },
            nullptr);
    FetchDone done = std::move(pending->done);
    const std::string url = pending->url;
    pending.reset();
    done(zor::fail("error sending request for url (" + url + "): " + reason));
}

// The failure text: ours when this service cut the request off, libsoup's otherwise.
void fail_with(std::unique_ptr<PendingFetch> pending, const GError* error) {
    std::string reason = pending->abort != Abort::None ? pending->abort_reason : error_text(error);
    fail(std::move(pending), reason);
}

std::size_t unsent_bytes(GSocket* socket) {
    int queued = 0;
    if (!socket || ::ioctl(g_socket_get_fd(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

gboolean on_watchdog(gpointer data) {
    auto* pending = static_cast<PendingFetch*>(data);
    const std::size_t unsent = unsent_bytes(pending->socket.get());
    const std::size_t left = pending->moved + pending->unsent_at_tick;
    const std::size_t moved = left > unsent ? left - unsent : 0;
    pending->unsent_at_tick = unsent;
    pending->moved = 0;
    if (moved < pending->low_speed_bytes) {
        pending->watchdog = 0;
        pending->cut_off(Abort::TooSlow, "the transfer was too slow (less than " +
                                             size_text(pending->low_speed_bytes) + " in " +
                                             duration_text(pending->low_speed_window) + ")");
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_deadline(gpointer data) {
    auto* pending = static_cast<PendingFetch*>(data);
    pending->deadline = 0;
    pending->cut_off(Abort::TooLong, "the request took too long (more than " +
                                         duration_text(pending->overall_limit) + ")");
    return G_SOURCE_REMOVE;
}

// Emitted as the request is about to be written, once it has a connection (again after each
// redirect: the clock keeps running).
void on_starting(SoupMessage*, gpointer data) {
    auto* pending = static_cast<PendingFetch*>(data);
    if (pending->watchdog || pending->abort != Abort::None) return;
    if (pending->low_speed_window.count() <= 0 || pending->low_speed_bytes == 0) return;
    pending->moved = 0;
    pending->watchdog =
        g_timeout_add(static_cast<guint>(pending->low_speed_window.count()), on_watchdog, pending);
}

void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection,
                      gpointer data) {
    if (event != G_SOCKET_CLIENT_CONNECTED || !G_IS_SOCKET_CONNECTION(connection)) return;
    static_cast<PendingFetch*>(data)->socket = GObjectHandle<GSocket>::retain(
        g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection)));
}

void on_wrote_body_data(SoupMessage*, guint chunk_size, gpointer data) {
    static_cast<PendingFetch*>(data)->moved += chunk_size;
}

// libsoup follows up to 20 redirects on its own; each one restarts the message.
void on_restarted(SoupMessage* message, gpointer data) {
    auto* pending = static_cast<PendingFetch*>(data);
    // Restarts for authentication are not redirects.
    if (!SOUP_STATUS_IS_REDIRECTION(soup_message_get_status(message))) return;
    if (++pending->redirects > pending->max_redirects) {
        pending->cut_off(Abort::TooManyRedirects, "too many redirects");
        return;
    }
    // A redirect must not lead the request to an address the page could not have asked for.
    GCharHandle target(g_uri_to_string(soup_message_get_uri(message)));
    if (auto admitted = permissions::check_address(pending->scope, target.get()); !admitted) {
        pending->cut_off(Abort::RedirectRefused, admitted.error());
        return;
    }
    // Credentials meant for one origin never follow a redirect to another.
    if (!same_origin(soup_message_get_uri(message), pending->first_uri.get()))
        soup_message_headers_remove(soup_message_get_request_headers(message), "Authorization");
}

HeaderList response_headers(SoupMessage* message) {
    HeaderList headers;
    soup_message_headers_foreach(
        soup_message_get_response_headers(message),
        [](const char* name, const char* value, gpointer data) {
            // Cookies stay in the jar; the page gets no access to them, as in a browser.
            if (g_ascii_strcasecmp(name, "Set-Cookie") == 0 ||
                g_ascii_strcasecmp(name, "Set-Cookie2") == 0)
                return;
            static_cast<HeaderList*>(data)->emplace_back(name, value);
        },
        &headers);
    return headers;
}

std::string too_large(const PendingFetch& pending) {
    return "response too large (more than " + size_text(pending.max_body) + ")";
}

constexpr gsize kChunkBytes = 64 * 1024;

void read_next_chunk(std::unique_ptr<PendingFetch> pending);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingFetch> pending(static_cast<PendingFetch*>(data));
    GErrorHandle error;
    GBytesHandle chunk(
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
    if (error) return fail_with(std::move(pending), error.get());
    const gsize size = g_bytes_get_size(chunk.get());
    if (size == 0) {
        // The whole body has arrived.
        pending->response.body = Bytes::adopt(g_byte_array_free_to_bytes(pending->body.release()));
        FetchDone done = std::move(pending->done);
        FetchResponse response = std::move(pending->response);
        pending.reset();
        return done(std::move(response));
    }
    pending->moved += size;
    if (pending->body->len + size > pending->max_body) {
        const std::string reason = too_large(*pending);
        return fail(std::move(pending), reason);
    }
    g_byte_array_append(pending->body.get(),
                        static_cast<const guint8*>(g_bytes_get_data(chunk.get(), nullptr)),
                        static_cast<guint>(size));
    read_next_chunk(std::move(pending));
}

void read_next_chunk(std::unique_ptr<PendingFetch> pending) {
    GInputStream* stream = pending->body_stream.get();
    GCancellable* cancellable = pending->cancellable.get();
    g_input_stream_read_bytes_async(stream, kChunkBytes, G_PRIORITY_DEFAULT, cancellable, on_chunk,
                                    pending.release());
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingFetch> pending(static_cast<PendingFetch*>(data));
    SoupMessage* message = pending->message.get();

    GErrorHandle error;
    auto stream = GObjectHandle<GInputStream>::adopt(
        soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
    if (error) return fail_with(std::move(pending), error.get());

    FetchResponse& response = pending->response;
    response.status = soup_message_get_status(message);
    if (const char* reason = soup_message_get_reason_phrase(message)) response.status_text = reason;
    if (pending->redirects == 0) {
        response.url = pending->url;
    } else {
        GCharHandle final_url(g_uri_to_string(soup_message_get_uri(message)));
        response.url = final_url.get();
    }
    response.headers = response_headers(message);
    if (has_null_body(response.status)) {
        FetchDone done = std::move(pending->done);
        FetchResponse answer = std::move(response);
        pending.reset();
        return done(std::move(answer));
    }
    pending->body_stream = std::move(stream);
    // A declared length past the limit is refused before anything of the body is read.
    SoupMessageHeaders* headers = soup_message_get_response_headers(message);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<guint64>(soup_message_headers_get_content_length(headers)) >
            pending->max_body) {
        const std::string reason = too_large(*pending);
        return fail(std::move(pending), reason);
    }
    pending->body = GByteArrayHandle(g_byte_array_new());
    read_next_chunk(std::move(pending));
}

}  // namespace

HttpService::HttpService(HttpServiceOptions options)
    : options_(std::move(options)), max_redirects_(std::max(0, options_.max_redirects)) {}

const std::optional<std::string>& HttpService::setup_error() {
    set_up();
    return setup_error_;
}

void HttpService::set_up() {
    if (set_up_) return;
    set_up_ = true;
    const HttpServiceOptions& options = options_;
    auto database =
        trust_database(options.trust_pem ? std::string_view(*options.trust_pem) : kMozillaRootsPem);
    if (!database) {
        setup_error_ = database.error();
        return;
    }
    session_ = GObjectHandle<SoupSession>::adopt(soup_session_new_with_options(
        "tls-database", *database, "timeout", options.io_timeout_seconds, "max-conns-per-host", 6,
        nullptr));
    // Bodies reach the page exactly as the headers describe them (the page cannot ask for an
    // encoding either: Accept-Encoding is one of the headers it may not set).
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
    if (auto proxies = proxy_resolver_from_environment())
        soup_session_set_proxy_resolver(session_.get(), proxies.get());

    auto jar_path = options.cookie_jar_path ? options.cookie_jar_path : default_cookie_jar_path();
    auto jar = open_cookie_jar(jar_path);
    soup_session_add_feature(session_.get(), SOUP_SESSION_FEATURE(jar.get()));
}

HttpService::~HttpService() {
    if (session_) soup_session_abort(session_.get());
}

void HttpService::fetch(const Scope& scope, FetchRequest request, FetchDone done) {
    auto href = permissions::check_address(scope, request.url);
    if (!href) return done(zor::fail(href.error()));
    set_up();
    if (setup_error_)
        return done(zor::fail("error sending request for url (" + *href + "): " + *setup_error_));

    auto method = normalize_method(request.method);
    if (!method) return done(zor::fail(method.error()));

    GErrorHandle error;
    GUriHandle uri(
        g_uri_parse(href->c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), error.out()));
    if (!uri) return done(zor::fail("invalid url " + *href + ": " + error_text(error.get())));
    const char* scheme = g_uri_get_scheme(uri.get());
    if (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0)
        return done(zor::fail("unsupported url scheme: " + *href));
    if (!g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get()))
        return done(zor::fail("invalid url " + *href + ": no host"));

    auto headers = outgoing_headers(request.headers);
    if (!headers) return done(zor::fail(headers.error()));

    auto message =
        GObjectHandle<SoupMessage>::adopt(soup_message_new_from_uri(method->c_str(), uri.get()));
    SoupMessageHeaders* wire = soup_message_get_request_headers(message.get());
    // The body first: setting it rewrites the framing headers, not the page's Content-Type.
    if (!request.body_parts.empty()) {
        // One seekable stream over every part: nothing is joined, and a redirect that keeps the
        // body can rewind it like a single buffer.
        auto stream = GObjectHandle<GInputStream>::adopt(g_memory_input_stream_new());
        goffset length = 0;
        for (const Bytes& part : request.body_parts) {
            g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), part.get());
            length += static_cast<goffset>(part.size());
        }
        soup_message_set_request_body(message.get(), nullptr, stream.get(), length);
    } else if (request.body && request.body->size() > 0) {
        soup_message_set_request_body_from_bytes(message.get(), nullptr, request.body->get());
    } else if (*method == "POST" || *method == "PUT") {
        soup_message_headers_set_content_length(wire, 0);
    }
    for (const auto& [name, value] : *headers)
        soup_message_headers_append(wire, name.c_str(), value.c_str());

    auto pending = std::make_unique<PendingFetch>();
    pending->message = message;
    pending->cancellable = GObjectHandle<GCancellable>::adopt(g_cancellable_new());
    pending->first_uri = GUriHandle(g_uri_ref(uri.get()));
    pending->url = *href;
    pending->max_redirects = max_redirects_;
    pending->scope = scope;
    pending->low_speed_bytes = options_.low_speed_bytes;
    pending->low_speed_window = options_.low_speed_window;
    pending->max_body = options_.max_response_bytes;
    pending->done = std::move(done);
    pending->overall_limit = options_.overall_limit;
    PendingFetch* raw = pending.get();
    raw->starting_handler =
        g_signal_connect(message.get(), "starting", G_CALLBACK(on_starting), raw);
    raw->restarted_handler =
        g_signal_connect(message.get(), "restarted", G_CALLBACK(on_restarted), raw);
    raw->wrote_handler =
        g_signal_connect(message.get(), "wrote-body-data", G_CALLBACK(on_wrote_body_data), raw);
    raw->network_handler =
        g_signal_connect(message.get(), "network-event", G_CALLBACK(on_network_event), raw);
    if (options_.overall_limit.count() > 0)
        raw->deadline =
            g_timeout_add(static_cast<guint>(options_.overall_limit.count()), on_deadline, raw);
    soup_session_send_async(session_.get(), message.get(), G_PRIORITY_DEFAULT,
                            raw->cancellable.get(), on_sent, pending.release());
}

}  // namespace zor::http
