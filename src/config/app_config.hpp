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

}  // namespace zor::config
