#include "services/http/http_operations.hpp"

namespace zor::http {

zor::Result<FetchRequest> parse_fetch_args(const Json& args, std::optional<Bytes> body) {
    if (!args.is_object()) return zor::fail("http_fetch: arguments must be an object");
    FetchRequest request;

    auto method = args.find("method");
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
    request.body = std::move(body);
    return request;
}

Json fetch_answer(const FetchResponse& response) {
    Json headers = Json::array();
    for (const auto& [name, value] : response.headers)
        headers.push_back(Json::array({name, value}));
    return Json{{"status", response.status},
                {"statusText", response.status_text},
                {"url", response.url},
                {"headers", std::move(headers)}};
}

void register_http_operations(OperationTable& table, HttpService& service) {
    table.add("http", "http_fetch", [&service](OperationInput input, OperationDone done) {
        auto request = parse_fetch_args(input.args, std::move(input.bytes));
        if (!request) return done(zor::fail(request.error()));
        service.fetch(input.scope, std::move(*request),
                      [done = std::move(done)](zor::Result<FetchResponse> response) {
                          if (!response) return done(zor::fail(response.error()));
                          done(OperationOutput{fetch_answer(*response), std::move(response->body)});
                      });
    });
}

}  // namespace zor::http
