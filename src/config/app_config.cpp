/*
 * Builds the single application configuration on first use as a function-local static, and answers
 * a reference to that same constant object on every call.
 */
#include "config/app_config.hpp"

namespace zor::config {

const AppConfig& app_config() {
    // Initialised once, with thread-safe static initialisation, on the first call.
    static const AppConfig config{
        .product_name = "Orvane - AutoUploader",
        .version = "0.1.0",
        .identifier = "com.zadivezodadodor.app",
        .dev_url = "http://localhost:1420/",
        .main_window =
            {
                .label = "main",
                .title = "Orvane - AutoUploader",
                .url = "/index.html",
                .width = 1080,
                .height = 700,
                .min_width = 860,
                .min_height = 560,
                .resizable = true,
                .decorated = true,
                .zoom_hotkeys = false,
            },
        .content_security_policy = false,
    };
    return config;
}

}  // namespace zor::config
