// Hints that let a page make the engine look up names and open connections on its own.
#pragma once

#include <webkit2/webkit2.h>

namespace zor::shell {

// Switches off, in `settings`, the engine's link hints that reach other hosts outside the content
// policy (preconnect, DNS prefetch, prefetch, preload, and preconnect from early hints): a page
// could otherwise carry data out in a host name. The interface uses none of them.
void switch_off_connection_hints(WebKitSettings* settings);

}  // namespace zor::shell
