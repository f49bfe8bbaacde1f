#include "permissions/opener_scope.hpp"

#include <string>

#include "permissions/glob.hpp"

namespace zor::permissions {
namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view url) {
    for (const auto& pattern : patterns)
        if (text_glob_match(pattern, url)) return true;
    return false;
}

}  // namespace

zor::Result<void> check_opener(const zor::Scope& scope, std::string_view url,
                               std::optional<std::string_view> with_app) {
    const bool admitted =
        !with_app && !any_matches(scope.denied_urls, url) && any_matches(scope.allowed_urls, url);
    if (!admitted) return zor::fail("Not allowed to open url " + std::string(url));
    return {};
}

}  // namespace zor::permissions
