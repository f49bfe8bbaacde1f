/*
 * Builds the bootstrap script by substituting the application scheme, host, byte scheme and secret
 * into a fixed template. The resulting script defines a frozen, non-enumerable, read-only window
 * property only when the page's protocol and host match the application's.
 */
#include "shell/page_scripts.hpp"

#include "config/app_config.hpp"

namespace zor::shell {
namespace {

constexpr std::string_view kTemplate = R"JS((() => {
  if (location.protocol !== "@SCHEME@:" || location.host !== "@HOST@") return;
  const secret = "@SECRET@";
  Object.defineProperty(window, "__orvaneShell", {
    value: Object.freeze({ secret, separator: "/", delimiter: ":", bytesBase: "@BYTES@://bridge" }),
    configurable: true,
    enumerable: false,
    writable: false,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so a replacement that contains the pattern is
    // never rescanned.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string bridge_bootstrap_script(std::string_view secret) {
    std::string script(kTemplate);
    replace_all(script, "@SCHEME@", config::kAppScheme);
    replace_all(script, "@HOST@", config::kAppHost);
    replace_all(script, "@BYTES@", config::kBytesScheme);
    replace_all(script, "@SECRET@", secret);  // hex only: nothing to escape
    return script;
}

}  // namespace zor::shell
