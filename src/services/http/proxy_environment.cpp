/*
 * Builds a GIO proxy resolver from the usual proxy environment variables. Each one is read lower
 * case first, then upper case, and an empty value counts as unset. no_proxy is split on commas
 * into the resolver's ignore list, and a "*" entry turns off every proxy so that all requests go
 * direct. all_proxy becomes the default proxy, while http_proxy and https_proxy override it for
 * their own scheme.
 */
#include "services/http/proxy_environment.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zor::http {
namespace {

// Returns the first of the two that is set and non-empty, so "http_proxy=" with an empty value
// falls through to HTTP_PROXY.
std::optional<std::string> variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = g_getenv(name);
        if (value && *value) return std::string(value);
    }
    return std::nullopt;
}

// "proxy:3128" means an HTTP proxy, as curl and browsers read it.
std::string with_scheme(const std::string& proxy) {
    return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

std::vector<std::string> split_hosts(const std::string& list) {
    std::vector<std::string> hosts;
    // With -1 the text is split at every comma, so "a, ,b" yields "a", " " and "b"; the blank
    // piece is stripped to empty and skipped.
    GStrvHandle parts(g_strsplit(list.c_str(), ",", -1));
    for (char** part = parts.get(); part && *part; ++part) {
        std::string host = g_strstrip(*part);
        if (!host.empty()) hosts.push_back(std::move(host));
    }
    return hosts;
}

}  // namespace

GObjectHandle<GProxyResolver> proxy_resolver_from_environment() {
    auto http = variable("http_proxy", "HTTP_PROXY");
    auto https = variable("https_proxy", "HTTPS_PROXY");
    auto all = variable("all_proxy", "ALL_PROXY");
    if (!http && !https && !all) return {};

    auto no_proxy = variable("no_proxy", "NO_PROXY");
    std::vector<std::string> ignored =
        no_proxy ? split_hosts(*no_proxy) : std::vector<std::string>{};
    bool bypass_all = false;
    // These pointers point into `ignored`, which stays alive until the resolver has been built;
    // the trailing nullptr ends the array as a GLib string vector.
    std::vector<const char*> ignored_c;
    for (const auto& host : ignored) {
        if (host == "*") bypass_all = true;
        ignored_c.push_back(host.c_str());
    }
    ignored_c.push_back(nullptr);

    // Without a default proxy the resolver answers "direct://".
    auto* resolver = G_SIMPLE_PROXY_RESOLVER(
        g_simple_proxy_resolver_new(all && !bypass_all ? with_scheme(*all).c_str() : nullptr,
                                    const_cast<char**>(ignored_c.data())));
    // With "*" no scheme proxy is set either, so every address resolves to direct.
    if (!bypass_all) {
        if (http)
            g_simple_proxy_resolver_set_uri_proxy(resolver, "http", with_scheme(*http).c_str());
        if (https)
            g_simple_proxy_resolver_set_uri_proxy(resolver, "https", with_scheme(*https).c_str());
    }
    // adopt takes over the reference that g_simple_proxy_resolver_new returned.
    return GObjectHandle<GProxyResolver>::adopt(G_PROXY_RESOLVER(resolver));
}

}  // namespace zor::http
