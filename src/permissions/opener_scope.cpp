#include "permissions/opener_scope.hpp"

#include <glib.h>

#include <string>

#include "permissions/glob.hpp"

namespace zor::permissions {
namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view url) {
    for (const auto& pattern : patterns)
        if (text_glob_match(pattern, url)) return true;
    return false;
}

// Every valid %XX decoded (a NUL too); anything else, a lone "%" say, kept as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
            g_ascii_isxdigit(text[i + 2])) {
            out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                                     g_ascii_xdigit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether a field after the addressee is named "attach…" (any letter case, blanks before it).
// Fields begin after any of ? & ; and #: mail programs differ in where they stop reading.
bool names_attachment(std::string_view address) {
    for (auto at = address.find_first_of("?&;#"); at != std::string_view::npos;
         at = address.find_first_of("?&;#", at + 1)) {
        std::string_view field = address.substr(at + 1);
        while (!field.empty() && g_ascii_isspace(field.front())) field.remove_prefix(1);
        if (field.size() >= 6 && g_ascii_strncasecmp(field.data(), "attach", 6) == 0) return true;
    }
    return false;
}

// Mail programs attach the named local file to the message they open: a page could mail a
// file of the user's away. "attachment" is read the same way by some, and some decode the
// whole address (once or more) before reading its fields, so every decoding is looked at.
bool mail_with_attachment(std::string_view url) {
    if (url.size() < 7 || g_ascii_strncasecmp(url.data(), "mailto:", 7) != 0) return false;
    std::string address(url);
    constexpr int kDecodings = 4;
    for (int decoded = 0; decoded <= kDecodings; ++decoded) {
        if (names_attachment(address)) return true;
        std::string next = percent_decoded(address);
        if (next == address) return false;  // nothing left to decode
        address = std::move(next);
    }
    // Still encoded after that many rounds: no address the interface opens looks like this.
    return true;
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
