// Registration of the HTTP service's operations with the bridge.
#pragma once

#include "common/operation.hpp"
#include "services/http/http_service.hpp"

namespace zor::http {

// args {method, url, headers: [[name, value], ...], body?} with the body as staged bytes; or,
// with "body" a list of parts ({staged: length} slices of the staged bytes, in order, and {rid}
// content kept by read_file_bytes), the body is those parts one after the other.
// Answers {status, statusText, url, headers: [[name, value], ...]} and the body as bytes.
zor::Result<FetchRequest> parse_fetch_args(const Json& args, std::optional<Bytes> body);
Json fetch_answer(const FetchResponse& response);

// `service` must outlive the table.
void register_http_operations(OperationTable& table, HttpService& service);

}  // namespace zor::http
