// Address check of http_fetch.
#include "permissions/address_scope.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "url/url_pattern.hpp"
#include "url/whatwg_url.hpp"

namespace zor::permissions {

namespace {

// Step 1: an entry in URL Pattern constructor-string syntax, with a missing or empty query or
// fragment, and a missing, empty or "/" path, widened to "*".
std::shared_ptr<const url::UrlPattern> compile_entry(const std::string& entry) {
    auto init = url::parse_constructor_string(entry);
    if (!init) return nullptr;
    if (!init->search || init->search->empty()) init->search = "*";
    if (!init->hash || init->hash->empty()) init->hash = "*";
    if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
    auto pattern = url::UrlPattern::create(*init);
    if (!pattern) return nullptr;
    return std::make_shared<const url::UrlPattern>(std::move(*pattern));
}

// Entries are few and fixed at build time; each is compiled once. Unparsable entries are
// remembered as null.
std::shared_ptr<const url::UrlPattern> entry_pattern(const std::string& entry) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const url::UrlPattern>> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(entry);
    if (it == cache.end()) it = cache.emplace(entry, compile_entry(entry)).first;
    return it->second;
}

}  // namespace

zor::Result<std::string> check_address(const zor::Scope& scope, std::string_view address) {
    const std::string rejection = "url not allowed on the configured scope: " + std::string(address);
    auto url = url::parse(address);
    if (!url) return zor::fail(rejection);
    for (const auto& entry : scope.denied_urls) {
        auto pattern = entry_pattern(entry);
        // A denied entry that does not parse cannot be honoured precisely: refuse everything.
        if (!pattern || pattern->test(*url)) return zor::fail(rejection);
    }
    for (const auto& entry : scope.allowed_urls) {
        auto pattern = entry_pattern(entry);
        if (pattern && pattern->test(*url)) return url->href();
    }
    return zor::fail(rejection);
}

}  // namespace zor::permissions
