#include "shell/connection_hints.hpp"

#include <array>
#include <string_view>

#include "common/glib_handles.hpp"

namespace zor::shell {

void switch_off_connection_hints(WebKitSettings* settings) {
    // The engine's own feature names. Measured with this engine: a <link rel=preconnect> to a host
    // resolves its name and connects, and a <link rel=preload as=fetch> fetches, whatever the
    // content policy says. (The older "enable-dns-prefetching" setting no longer does anything.)
    static constexpr std::array<std::string_view, 5> kHints{
        "LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch", "LinkPrefetch",
        "LinkPreload"};
    GHandle<WebKitFeatureList, webkit_feature_list_unref> features(
        webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        const char* identifier = webkit_feature_get_identifier(feature);
        for (std::string_view hint : kHints)
            if (identifier && hint == identifier)
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
}

}  // namespace zor::shell
