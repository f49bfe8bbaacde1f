#include "shell/bytes_scheme.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "shell/scheme_response.hpp"

namespace zor::shell {
namespace {

struct BytesChannel {
    bridge::TicketStore* tickets;
    std::string secret;
};

HeaderList headers_for(std::string_view content_type) {
    return {{"Access-Control-Allow-Origin", std::string(config::kAppOrigin)},
            {"Content-Type", std::string(content_type)},
            {"Cache-Control", "no-store"}};
}

void fail(WebKitURISchemeRequest* request, int status, std::string_view text) {
    finish_request(request, status, headers_for("text/plain"), Bytes::copy(text.data(), text.size()));
}

// A put's body is read in pieces this large: the stream hands out what it holds, so a ledger of a
// few MiB arrives in a few reads instead of hundreds of 8 KiB ones.
constexpr gsize kPutPieceBytes = 4 * 1024 * 1024;

struct PendingPut {
    GObjectHandle<WebKitURISchemeRequest> request;
    GObjectHandle<GInputStream> body;
    // Grows only up to the per-body limit (staged_body_realloc), so a huge body fails early.
    GObjectHandle<GOutputStream> sink;
    bridge::TicketStore* tickets;
};

void read_next_piece(std::unique_ptr<PendingPut> put);

void fail_too_large(WebKitURISchemeRequest* request) {
    fail(request, 413,
         "staged bytes too large: at most " +
             std::to_string(bridge::TicketStore::kMaxEntryBytes >> 20) + " MiB");
}

void on_piece_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingPut> put(static_cast<PendingPut*>(data));
    GErrorHandle error;
    GBytesHandle piece(
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
    if (error) return fail(put->request.get(), 500, error_text(error.get()));
    gsize size = 0;
    const void* bytes = g_bytes_get_data(piece.get(), &size);
    if (size > 0) {
        // A memory stream: the write never blocks.
        if (!g_output_stream_write_all(put->sink.get(), bytes, size, nullptr, nullptr,
                                       error.out())) {
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NO_SPACE))
                return fail_too_large(put->request.get());
            return fail(put->request.get(), 500, error_text(error.get()));
        }
        return read_next_piece(std::move(put));
    }
    g_input_stream_close(put->body.get(), nullptr, nullptr);
    g_output_stream_close(put->sink.get(), nullptr, nullptr);
    auto* memory = G_MEMORY_OUTPUT_STREAM(put->sink.get());
    auto ticket = put->tickets->put(Bytes::adopt(g_memory_output_stream_steal_as_bytes(memory)));
    if (!ticket) return fail(put->request.get(), 503, ticket.error());
    finish_request(put->request.get(), 200, headers_for("text/plain"),
                   Bytes::take(std::move(*ticket)));
}

void read_next_piece(std::unique_ptr<PendingPut> put) {
    GInputStream* body = put->body.get();
    g_input_stream_read_bytes_async(body, kPutPieceBytes, G_PRIORITY_DEFAULT, nullptr,
                                    on_piece_read, put.release());
}

void handle(WebKitURISchemeRequest* request, gpointer data) {
    auto* channel = static_cast<BytesChannel*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix =
        std::string(config::kBytesScheme) + "://bridge/" + channel->secret + "/";
    // Only the page that was handed the secret may move bytes; every ticket is also unguessable.
    if (!uri.starts_with(prefix)) return fail(request, 403, "forbidden");
    const std::string_view action = uri.substr(prefix.size());

    if (action.starts_with("get/")) {
        auto bytes = channel->tickets->take(std::string(action.substr(4)));
        if (!bytes) return fail(request, 404, "bytes not found or expired");
        return finish_request(request, 200, headers_for("application/octet-stream"),
                              std::move(*bytes));
    }
    if (action == "put") {
        auto body = GObjectHandle<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
        if (!body) {
            auto ticket = channel->tickets->put(Bytes::copy("", 0));
            if (!ticket) return fail(request, 503, ticket.error());
            return finish_request(request, 200, headers_for("text/plain"),
                                  Bytes::take(std::move(*ticket)));
        }
        read_next_piece(std::unique_ptr<PendingPut>(new PendingPut{
            GObjectHandle<WebKitURISchemeRequest>::retain(request), std::move(body),
            GObjectHandle<GOutputStream>::adopt(
                g_memory_output_stream_new(nullptr, 0, bridge::staged_body_realloc, g_free)),
            channel->tickets}));
        return;
    }
    fail(request, 404, "unknown byte channel request");
}

}  // namespace

void register_bytes_scheme(WebKitWebContext* context, bridge::TicketStore& tickets,
                           const std::string& secret) {
    auto* channel = new BytesChannel{&tickets, secret};
    webkit_web_context_register_uri_scheme(
        context, std::string(config::kBytesScheme).c_str(), handle, channel,
        [](gpointer data) { delete static_cast<BytesChannel*>(data); });
}

}  // namespace zor::shell
