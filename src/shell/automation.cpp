#include "shell/automation.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace zor::shell {

bool loopback_inspector_address(std::string_view address) {
    for (std::string_view host : {"127.0.0.1:", "[::1]:"}) {
        if (!address.starts_with(host)) continue;
        const std::string_view port = address.substr(host.size());
        return !port.empty() && port.size() <= 5 &&
               port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

#ifdef ZOR_AUTOMATION

bool automation_requested() {
    const char* wanted = std::getenv("ZOR_AUTOMATION");
    const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
    return wanted && std::string_view(wanted) == "1" && inspector &&
           loopback_inspector_address(inspector);
}

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return *static_cast<WebKitWebView**>(data);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto& config = config::app_config();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config.product_name).c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void enable_automation(WebKitWebContext* context, WebKitWebView** main_view) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), main_view);
}

#else

bool automation_requested() { return false; }
void enable_automation(WebKitWebContext*, WebKitWebView**) {}

#endif

}  // namespace zor::shell
