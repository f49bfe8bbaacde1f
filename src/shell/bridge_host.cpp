/*
 * Connects the page to the bridge dispatcher. install_bridge allocates a BridgeHost per content
 * manager, routes script messages that expect a reply to on_message, and injects a bootstrap
 * script, built from the dispatcher's secret, at document start in the top frame. on_message
 * forwards each JSON text to the dispatcher with a Caller naming the window and whether the page
 * is on the application origin, and answers when the dispatcher calls back. bridge_opener builds a
 * message of the same shape natively and discards the reply.
 */
#include "shell/bridge_host.hpp"

#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "shell/page_scripts.hpp"

namespace zor::shell {
namespace {

struct BridgeHost {
    WebKitWebView* view;  // the view owns the content manager that owns this host
    bridge::Dispatcher* dispatcher;
    std::string window_label;
};

// Matching against the origin plus "/" keeps a URI whose host merely begins with the origin's text
// from counting. A view with no URI yet counts as off-origin.
bool page_on_app_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    const std::string origin = std::string(config::kAppOrigin) + "/";
    return uri && std::string_view(uri).starts_with(origin);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* host = static_cast<BridgeHost*>(data);
    // Replies may come much later (network calls), so keep what the reply needs alive.
    auto context = GObjectHandle<JSCContext>::retain(jsc_value_get_context(message));
    // respond drops this reference, so the reference stays balanced only if respond runs exactly
    // once.
    auto* kept_reply = webkit_script_message_reply_ref(reply);
    auto respond = [context, kept_reply](std::string text) {
        // The string is created in the message's own context, which the captured handle keeps
        // alive until the reply.
        auto value = GObjectHandle<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(kept_reply, value.get());
        webkit_script_message_reply_unref(kept_reply);
    };
    if (!jsc_value_is_string(message)) {
        respond(bridge::error_reply("bridge messages must be JSON text"));
        // Returning TRUE tells WebKit that the reply is handled here, even on this error path.
        return TRUE;
    }
    GCharHandle text(jsc_value_to_string(message));
    // The origin is checked from the view's current URI at message time, so navigating away from
    // the application origin changes what Caller reports.
    bridge::Caller caller{host->window_label, page_on_app_origin(host->view)};
    host->dispatcher->dispatch(text.get(), caller, std::move(respond));
    return TRUE;
}

}  // namespace

ExternalOpener bridge_opener(WebKitWebView* view, const ShellSetup& setup) {
    // Captures a copy of the label plus raw view and dispatcher pointers, so both of those must
    // outlive the returned opener.
    return [view, dispatcher = setup.dispatcher,
            label = std::string(setup.config->main_window.label)](const std::string& uri) {
        // The page's own request, made natively: the same admission and opener checks apply.
        const Json message{{"secret", dispatcher->secret()},
                           {"service", "opener"},
                           {"op", "open_external_url"},
                           {"args", {{"url", uri}, {"with", nullptr}}}};
        bridge::Caller caller{label, page_on_app_origin(view)};
        // With error_handler_t::replace, invalid UTF-8 in the URL is substituted rather than
        // thrown on. The empty callback ignores the dispatcher's answer.
        dispatcher->dispatch(message.dump(-1, ' ', false, Json::error_handler_t::replace), caller,
                             [](std::string) {});
    };
}

void install_bridge(WebKitWebView* view, WebKitUserContentManager* content, const ShellSetup& setup) {
    // The host lives as long as the signal connection; the closure's destroy notify deletes it.
    auto* host = new BridgeHost{view, setup.dispatcher,
                                std::string(setup.config->main_window.label)};
    const std::string handler(kBridgeHandlerName);
    // The detail after "::" limits the signal to messages sent to this handler's name.
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), host,
                          [](gpointer data, GClosure*) { delete static_cast<BridgeHost*>(data); },
                          G_CONNECT_DEFAULT);
    // The reply variant pairs with the with-reply signal connected above; the null world name
    // means the default script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);

    const std::string source = bridge_bootstrap_script(setup.dispatcher->secret());
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

#ifdef ZOR_AUTOMATION
    // The hook is added after the bootstrap script, and it copies window.__orvaneShell only if
    // that is already set when the hook runs.
    if (setup.automation) {
        // Test builds driven over WebDriver keep a copy of the hand-off so tests can call the bridge.
        WebKitUserScript* test_hook = webkit_user_script_new(
            "if (window.__orvaneShell) Object.defineProperty(window, '__orvaneTestShell', "
            "{ value: window.__orvaneShell });",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(content, test_hook);
        webkit_user_script_unref(test_hook);
    }
#endif
}

}  // namespace zor::shell
