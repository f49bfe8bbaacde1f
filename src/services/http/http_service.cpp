#include "services/http/http_service.hpp"

#include <algorithm>
#include <array>
#include <optional>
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

// Everything one request needs until its callback; owned by that callback.
struct PendingFetch {
    GObjectHandle<SoupMessage> message;
    GObjectHandle<GCancellable> cancellable;
    GUriHandle first_uri;
    std::string url;
    int max_redirects = 0;
    int redirects = 0;
    bool too_many_redirects = false;
    std::optional<std::string> redirect_refused{};
    Scope scope;  // redirect targets pass the same address check as the first address
    gulong restarted_handler = 0;
    FetchDone done;
};

// libsoup follows up to 20 redirects on its own; each one restarts the message.
void on_restarted(SoupMessage* message, gpointer data) {
    auto* pending = static_cast<PendingFetch*>(data);
    // Restarts for authentication are not redirects.
    if (!SOUP_STATUS_IS_REDIRECTION(soup_message_get_status(message))) return;
    if (++pending->redirects > pending->max_redirects) {
        pending->too_many_redirects = true;
        g_cancellable_cancel(pending->cancellable.get());
        return;
    }
    // A redirect must not lead the request to an address the page could not have asked for.
    GCharHandle target(g_uri_to_string(soup_message_get_uri(message)));
    if (auto admitted = permissions::check_address(pending->scope, target.get()); !admitted) {
        pending->redirect_refused = admitted.error();
        g_cancellable_cancel(pending->cancellable.get());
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

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingFetch> pending(static_cast<PendingFetch*>(data));
    SoupMessage* message = pending->message.get();
    g_signal_handler_disconnect(message, pending->restarted_handler);

    GErrorHandle error;
    GBytesHandle body(soup_session_send_and_read_finish(SOUP_SESSION(source), result, error.out()));
    if (error) {
        std::string reason = pending->too_many_redirects ? "too many redirects"
                             : pending->redirect_refused ? *pending->redirect_refused
                                                         : error_text(error.get());
        pending->done(zor::fail("error sending request for url (" + pending->url + "): " + reason));
        return;
    }

    FetchResponse response;
    response.status = soup_message_get_status(message);
    if (const char* reason = soup_message_get_reason_phrase(message)) response.status_text = reason;
    if (pending->redirects == 0) {
        response.url = pending->url;
    } else {
        GCharHandle final_url(g_uri_to_string(soup_message_get_uri(message)));
        response.url = final_url.get();
    }
    response.headers = response_headers(message);
    if (!has_null_body(response.status)) {
        GBytes* bytes = body.release();
        response.body = bytes ? Bytes::adopt(bytes) : Bytes::copy(nullptr, 0);
    }
    pending->done(std::move(response));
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

    auto* pending = new PendingFetch{
        .message = message,
        .cancellable = GObjectHandle<GCancellable>::adopt(g_cancellable_new()),
        .first_uri = GUriHandle(g_uri_ref(uri.get())),
        .url = *href,
        .max_redirects = max_redirects_,
        .scope = scope,
        .done = std::move(done),
    };
    pending->restarted_handler =
        g_signal_connect(message.get(), "restarted", G_CALLBACK(on_restarted), pending);
    soup_session_send_and_read_async(session_.get(), message.get(), G_PRIORITY_DEFAULT,
                                     pending->cancellable.get(), on_sent, pending);
}

}  // namespace zor::http
