/*
 * Turns http_fetch arguments into a FetchRequest, hands it to the HttpService and turns its
 * response into a JSON answer with the body sent as bytes. The body is either the staged bytes
 * whole or, with a "body" list, slices of those bytes and content kept in the fs handle table.
 * body_parts requires every staged byte to be used exactly once.
 */
#include "services/http/http_operations.hpp"

#include <cstdint>

#include "services/fs/handle_table.hpp"

namespace zor::http {
namespace {

// "body": [{"staged": n} | {"rid": id}, ...]. Each staged part takes the next n bytes of the
// staged bytes, which must all be used; each rid part is content kept by read_file_bytes. No part
// is copied: the request streams them one after the other.
zor::Result<std::vector<Bytes>> body_parts(const Json& parts, std::optional<Bytes> staged) {
    if (!parts.is_array()) return zor::fail("http_fetch: body must be a list of parts");
    std::vector<Bytes> out;
    const std::size_t staged_size = staged ? staged->size() : 0;
    std::size_t used = 0;
    for (const Json& part : parts) {
        const auto staged_length = part.is_object() ? part.find("staged") : part.end();
        const auto rid = part.is_object() ? part.find("rid") : part.end();
        if (part.is_object() && part.size() == 1 && staged_length != part.end() &&
            staged_length->is_number_integer() && staged_length->get<std::int64_t>() >= 0) {
            const auto length = staged_length->get<std::uint64_t>();
            // Compared with what remains, which cannot underflow because `used` never exceeds
            // staged_size. Example: 10 staged bytes with parts 4 and 7 fail on the second, since 7
            // > 6.
            if (length > staged_size - used)
                return zor::fail("http_fetch: body parts need more staged bytes than were sent");
            // A zero-length part never touches `staged`, which may be empty when no bytes were
            // sent.
            if (length == 0) continue;
            // Each slice starts where the previous one ended, keeping the parts in order.
            out.push_back(Bytes::adopt(g_bytes_new_from_bytes(staged->get(), used, length)));
            used += length;
        } else if (part.is_object() && part.size() == 1 && rid != part.end() &&
                   rid->is_number_integer() && rid->get<std::int64_t>() >= 0 &&
                   rid->get<std::int64_t>() <= UINT32_MAX) {
            const auto handle = rid->get<std::uint32_t>();
            auto kept = services::fs::handle_table().bytes(handle);
            if (!kept)
                return zor::fail("http_fetch: no kept bytes under resource id " +
                                 std::to_string(handle));
            // Empty kept content is dropped, like an empty staged part.
            if (kept->size() > 0) out.push_back(std::move(*kept));
        } else {
            return zor::fail("http_fetch: each body part must be {staged: length} or {rid: id}");
        }
    }
    // Example: 10 staged bytes with parts 4 and 5 leave one byte over and fail.
    if (used != staged_size)
        return zor::fail("http_fetch: staged bytes left over after the body parts");
    return out;
}

}  // namespace

zor::Result<FetchRequest> parse_fetch_args(const Json& args, std::optional<Bytes> body) {
    if (!args.is_object()) return zor::fail("http_fetch: arguments must be an object");
    FetchRequest request;

    auto method = args.find("method");
    // A missing or null method becomes GET; the service upper-cases the standard names later.
    if (method == args.end() || method->is_null()) {
        request.method = "GET";
    } else if (method->is_string()) {
        request.method = method->get<std::string>();
    } else {
        return zor::fail("http_fetch: method must be a string");
    }

    auto url = args.find("url");
    if (url == args.end() || !url->is_string())
        return zor::fail("http_fetch: url must be a string");
    request.url = url->get<std::string>();

    if (auto headers = args.find("headers"); headers != args.end() && !headers->is_null()) {
        if (!headers->is_array()) return zor::fail("http_fetch: headers must be a list of pairs");
        for (const Json& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                !pair[1].is_string())
                return zor::fail("http_fetch: each header must be a [name, value] pair of texts");
            request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    // With parts, the staged bytes are consumed by them and request.body stays empty.
    if (auto parts = args.find("body"); parts != args.end() && !parts->is_null()) {
        auto built = body_parts(*parts, std::move(body));
        if (!built) return zor::Error{built.error()};
        request.body_parts = std::move(*built);
        return request;
    }
    // Without a "body" list, any staged bytes are the whole body.
    request.body = std::move(body);
    return request;
}

Json fetch_answer(const FetchResponse& response) {
    Json headers = Json::array();
    // Headers stay an ordered list of pairs, so repeated names survive.
    for (const auto& [name, value] : response.headers)
        headers.push_back(Json::array({name, value}));
    return Json{{"status", response.status},
                {"statusText", response.status_text},
                {"url", response.url},
                {"headers", std::move(headers)}};
}

void register_http_operations(OperationTable& table, HttpService& service) {
    // The service is captured by reference, which is why it must outlive the table.
    table.add("http", "http_fetch", [&service](OperationInput input, OperationDone done) {
        auto request = parse_fetch_args(input.args, std::move(input.bytes));
        // Argument errors are answered before anything reaches the network.
        if (!request) return done(zor::fail(request.error()));
        service.fetch(input.scope, std::move(*request),
                      [done = std::move(done)](zor::Result<FetchResponse> response) {
                          if (!response) return done(zor::fail(response.error()));
                          // The body leaves as the output's bytes, outside the JSON answer.
                          done(OperationOutput{fetch_answer(*response), std::move(response->body)});
                      });
    });
}

}  // namespace zor::http
