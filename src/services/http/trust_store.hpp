// The TLS trust anchors of the HTTP service: only the roots it is given, never the system store.
#pragma once

#include <gio/gio.h>

#include <string_view>

#include "common/result.hpp"

namespace zor::http {

// Root certificates carried inside the executable (generated at build time).
extern const std::string_view kMozillaRootsPem;

// A certificate database holding exactly the certificates of `pem`. Databases live for the whole
// process and are shared by PEM text: one per trust set, so a TLS session resumed from a cache
// can never have been verified against a different set. The pointer is borrowed.
zor::Result<GTlsDatabase*> trust_database(std::string_view pem);

}  // namespace zor::http
