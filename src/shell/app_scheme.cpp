/*
 * Registers the application scheme on a WebKit context so that each request's URI is answered from
 * a resource table, through serve_resource_request and finish_request.
 */
#include "shell/app_scheme.hpp"

#include <string>

#include "config/app_config.hpp"
#include "resources/resource_server.hpp"
#include "shell/scheme_response.hpp"

namespace zor::shell {

void register_app_scheme(WebKitWebContext* context, const resources::ResourceTable& table) {
    auto handle = [](WebKitURISchemeRequest* request, gpointer data) {
        const auto& resources = *static_cast<const resources::ResourceTable*>(data);
        auto response =
            resources::serve_resource_request(webkit_uri_scheme_request_get_uri(request), resources);
        finish_request(request, response.status, response.headers, std::move(response.body));
    };
    // The table goes in as a raw pointer with no destroy function, so it must outlive the context.
    // The const_cast only fits the gpointer parameter, and the handler reads the table back as
    // const.
    webkit_web_context_register_uri_scheme(context, std::string(config::kAppScheme).c_str(), handle,
                                           const_cast<resources::ResourceTable*>(&table), nullptr);
}

}  // namespace zor::shell
