#include "shell/content_policy.hpp"

#include "config/app_config.hpp"

namespace zor::shell {

std::string content_security_policy() {
    const std::string service(config::kServiceOrigin);
    const std::string bytes = std::string(config::kBytesScheme) + ":";
    // Images: the icon, and the stylesheet's honeycomb mask, which is a data: address.
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "font-src 'self'; connect-src 'self' " +
           bytes + " " + service +
           "; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'";
}

}  // namespace zor::shell
