/*
 * Finishes a custom-scheme request from a status, header pairs and a body. The body becomes a
 * memory input stream, and its byte count is given to the response up front. Each header goes into
 * a response header list. A Content-Type header also sets the response's content type.
 */
#include "shell/scheme_response.hpp"

#include <libsoup/soup.h>

namespace zor::shell {

void finish_request(WebKitURISchemeRequest* request, int status, const HeaderList& headers,
                    Bytes body) {
    // An absent body becomes an empty one, so the stream always exists and the announced length is
    // zero.
    if (!body) body = Bytes::copy("", 0);
    auto stream = GObjectHandle<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));
    auto response = GObjectHandle<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of the header list.
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace zor::shell
