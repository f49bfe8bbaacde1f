/*
 * Serves the byte-channel scheme, which moves payloads between the page and the shell outside the
 * message bridge, keyed by tickets in a TicketStore. GET bridge/get/<ticket> answers with bytes
 * taken from the store. POST bridge/put/<ticket> streams the request body in pieces into an intake
 * that limits it to the ticket's size, and sends the finished result as a 200 body. A PendingPut
 * travels through each asynchronous read as a released raw pointer and is re-wrapped in a
 * unique_ptr in the callback, so it always has one owner. Each path ends in one reply.
 */
#include "shell/bytes_scheme.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "shell/scheme_response.hpp"

namespace zor::shell {
namespace {

// The CORS header lets pages on the application origin read these responses across schemes;
// no-store keeps staged bytes out of the cache.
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
    // Keeps the pieces, up to the size its ticket was given for (counted since then).
    bridge::TicketStore::Intake intake;
};

void read_next_piece(std::unique_ptr<PendingPut> put);

// OutOfMemory becomes 503; any other refusal is treated as the body running past its ticket's size
// and becomes 413.
void refuse(WebKitURISchemeRequest* request, bridge::TicketStore::Refusal why) {
    if (why == bridge::TicketStore::Refusal::OutOfMemory)
        return fail(request, 503, "out of memory for staged bytes");
    fail(request, 413, "staged bytes longer than the size given for their ticket");
}

void finish_put(std::unique_ptr<PendingPut> put) {
    auto ticket = put->intake.finish();
    // A failure to finish the intake is reported as 503 with the intake's error text.
    if (!ticket) return fail(put->request.get(), 503, ticket.error());
    finish_request(put->request.get(), 200, headers_for("text/plain"),
                   Bytes::take(std::move(*ticket)));
}

void on_piece_read(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the ownership released in read_next_piece, so returning on any path frees the put
    // and its request and stream references.
    std::unique_ptr<PendingPut> put(static_cast<PendingPut*>(data));
    GErrorHandle error;
    GBytesHandle piece(
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
    // A read error ends the put with 500, and the intake is dropped without being finished.
    if (error) return fail(put->request.get(), 500, error_text(error.get()));
    gsize size = 0;
    const void* bytes = g_bytes_get_data(piece.get(), &size);
    if (size > 0) {
        // Refused as soon as the body would pass its size, not once it has all arrived.
        if (auto refused = put->intake.append(bytes, size))
            return refuse(put->request.get(), *refused);
        return read_next_piece(std::move(put));
    }
    // Only an empty read reaches here, marking the end of the stream: the stream is closed and the
    // intake is finished.
    g_input_stream_close(put->body.get(), nullptr, nullptr);
    finish_put(std::move(put));
}

void read_next_piece(std::unique_ptr<PendingPut> put) {
    // The stream is fetched first because argument evaluation order is unspecified, and
    // put.release() in the same call would leave put empty.
    GInputStream* body = put->body.get();
    g_input_stream_read_bytes_async(body, kPutPieceBytes, G_PRIORITY_DEFAULT, nullptr,
                                    on_piece_read, put.release());
}

void put(WebKitURISchemeRequest* request, bridge::TicketStore& tickets, const std::string& ticket) {
    // An empty intake ends the request with 403 before the body is touched.
    auto intake = tickets.begin_put(ticket);
    if (!intake) return fail(request, 403, "no such put ticket, or it was used or expired");
    auto pending = std::unique_ptr<PendingPut>(new PendingPut{
        GObjectHandle<WebKitURISchemeRequest>::retain(request),
        GObjectHandle<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request)),
        std::move(*intake)});
    // A request with no body finishes at once, so an empty put still gets its result from the
    // intake.
    if (!pending->body) return finish_put(std::move(pending));
    read_next_piece(std::move(pending));
}

void handle(WebKitURISchemeRequest* request, gpointer data) {
    auto& tickets = *static_cast<bridge::TicketStore*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view method = webkit_uri_scheme_request_get_http_method(request);
    const std::string prefix = std::string(config::kBytesScheme) + "://bridge/";
    // A URI outside the bridge/ prefix gets an empty action and falls through to the final 404.
    // For example, "…://bridge/get/abc" gives action "get/abc", and substr(4) yields the ticket
    // "abc".
    const std::string_view action = uri.starts_with(prefix) ? uri.substr(prefix.size()) : "";

    // Path and method must agree, so a POST to get/ or a GET to put/ also ends in 404.
    if (action.starts_with("get/") && method == "GET") {
        auto bytes = tickets.take_answer(std::string(action.substr(4)));
        if (!bytes) return fail(request, 404, "bytes not found or expired");
        return finish_request(request, 200, headers_for("application/octet-stream"),
                              std::move(*bytes));
    }
    if (action.starts_with("put/") && method == "POST")
        return put(request, tickets, std::string(action.substr(4)));
    fail(request, 404, "unknown byte channel request");
}

}  // namespace

void register_bytes_scheme(WebKitWebContext* context, bridge::TicketStore& tickets) {
    // The store goes in as a raw pointer with no destroy function, so it must outlive the context.
    webkit_web_context_register_uri_scheme(context, std::string(config::kBytesScheme).c_str(),
                                           handle, &tickets, nullptr);
}

}  // namespace zor::shell
