#include "permissions/opener_scope.hpp"

#include <glib.h>

#include <string>

#include "common/glib_handles.hpp"
#include "permissions/glob.hpp"

namespace zor::permissions {
namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view url) {
    for (const auto& pattern : patterns)
        if (text_glob_match(pattern, url)) return true;
    return false;
}

// Mail programs attach the named local file to the message they open: a page could mail a
// file of the user's away. The name may be percent-encoded and in any letter case; "attachment"
// is read the same way by some.
bool mail_with_attachment(std::string_view url) {
    if (url.size() < 7 || g_ascii_strncasecmp(url.data(), "mailto:", 7) != 0) return false;
    const auto query = url.find('?');
    if (query == std::string_view::npos) return false;
    std::string_view rest = url.substr(query + 1);
    // Up to the fragment, if any.
    rest = rest.substr(0, rest.find('#'));
    while (true) {
        const auto end = rest.find_first_of("&;");
        const std::string_view field = rest.substr(0, end);
        const std::string encoded(field.substr(0, field.find('=')));
        GCharHandle name(g_uri_unescape_string(encoded.c_str(), nullptr));
        std::string_view decoded = name ? std::string_view(name.get()) : std::string_view(encoded);
        while (!decoded.empty() && g_ascii_isspace(decoded.front())) decoded.remove_prefix(1);
        if (decoded.size() >= 6 && g_ascii_strncasecmp(decoded.data(), "attach", 6) == 0)
            return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

zor::Result<void> check_opener(const zor::Scope& scope, std::string_view url,
                               std::optional<std::string_view> with_app) {
    const bool admitted = !with_app && !any_matches(scope.denied_urls, url) &&
                          any_matches(scope.allowed_urls, url) && !mail_with_attachment(url);
    if (!admitted) return zor::fail("Not allowed to open url " + std::string(url));
    return {};
}

}  // namespace zor::permissions
