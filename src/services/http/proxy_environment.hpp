// Proxies named by the usual environment variables.
#pragma once

#include <gio/gio.h>

#include "common/glib_handles.hpp"

namespace zor::http {

// A resolver built from http_proxy, https_proxy, all_proxy and no_proxy (lower case first, then
// upper case), so that the variables win over desktop proxy settings. Empty when none of the
// proxy variables is set: the system's default resolver then applies.
GObjectHandle<GProxyResolver> proxy_resolver_from_environment();

}  // namespace zor::http
