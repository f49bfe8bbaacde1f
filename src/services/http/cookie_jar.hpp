// The HTTP service's cookie jar: cookies with an expiry survive restarts in a private text file.
#pragma once

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "common/glib_handles.hpp"

namespace zor::http {

// Default location: cookies.txt in the application's cache directory, or none without a home.
std::optional<std::string> default_cookie_jar_path();

// A jar persisted at `path` (parent folders created 0700, the file 0600 before anything is
// written to it). When the file cannot be prepared the jar lives in memory only: cookies still
// work for this run.
GObjectHandle<SoupCookieJar> open_cookie_jar(const std::optional<std::string>& path);

}  // namespace zor::http
