// Build-time configuration: identity, the one window and the security switches.
#pragma once

#include <string_view>

namespace zor::config {

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    std::string_view url;  // path below the application origin
    int width;
    int height;
    int min_width;
    int min_height;
    bool resizable;
    bool decorated;
    bool zoom_hotkeys;
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view dev_url;  // only a development build loads from it; the released program never does
    WindowConfig main_window;
    bool content_security_policy;  // none configured: documents are served unchanged
};

const AppConfig& app_config();

// The application's own scheme and fixed host; storage keyed by origin depends on both staying fixed.
inline constexpr std::string_view kAppScheme = "orvane";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "orvane://localhost";
// Bytes cross the bridge on this second scheme (messages cannot carry them efficiently).
inline constexpr std::string_view kBytesScheme = "orvane-bytes";

// The interface's ground colour (the stylesheet's --background token; a unit test holds the two
// equal). The window and the web view paint it until the page does, so no light frame shows first.
inline constexpr std::string_view kGroundColour = "#0d111a";

// The statistics service the interface was built against (the same origin the interface's
// script carries); the build sets it for the substitute or the production service.
#ifndef ZOR_SERVICE_ORIGIN
#define ZOR_SERVICE_ORIGIN "https://stats.orvane.gg"
#endif
inline constexpr std::string_view kServiceOrigin = ZOR_SERVICE_ORIGIN;
// A loopback service origin marks a local or test build of the substitute service.
inline constexpr bool kLocalServiceBuild =
    kServiceOrigin.starts_with("http://127.0.0.1:") || kServiceOrigin.starts_with("http://localhost:");

}  // namespace zor::config
