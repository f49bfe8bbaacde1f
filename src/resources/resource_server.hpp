// Answers the web view's requests for the application origin from the embedded resource table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/glib_handles.hpp"
#include "resources/resource_table.hpp"

namespace zor::resources {

struct ResourceResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
};

enum class LogLevel { Debug, Error };
using ResourceLog = std::function<void(LogLevel, const std::string&)>;

// Debug lines go to g_debug's level, errors to the warning level (never g_error, which aborts).
void log_to_glib(LogLevel level, const std::string& line);

// The decompressed bytes of `key`, decoded afresh; nothing when the key is absent or its entry
// does not decode.
std::optional<Bytes> lookup_resource(const ResourceTable& table, std::string_view key,
                                     const ResourceLog& log = log_to_glib);

// Content type of `bytes` served under `name`: the file signature first, then the name's extension.
std::string content_type(std::string_view name, std::string_view bytes);

// One request of the application origin, by its full URL. Every method is answered alike.
ResourceResponse serve_resource_request(std::string_view url, const ResourceTable& table,
                                        const ResourceLog& log = log_to_glib);

}  // namespace zor::resources
