// Glob matching for the permission layer: path patterns (per component, case-insensitive)
// and whole-text patterns (window labels, opener addresses).
#pragma once

#include <string>
#include <string_view>

namespace zor::permissions {

// Matches `path` against `pattern` component by component. "*", "?" and "[...]" stay inside
// one component; "**" as a whole component spans zero or more components, except at the end,
// where it needs at least one (so "dir/**" does not admit "dir" itself). Dot names are not
// special. ASCII letters compare without regard to case. "\" makes the next character literal.
bool path_glob_match(std::string_view pattern, std::string_view path);

// Matches the whole `text`; "*" spans any characters, "/" included. Case-sensitive.
bool text_glob_match(std::string_view pattern, std::string_view text);

// `text` with every glob metacharacter escaped, so it matches only itself.
std::string glob_escape(std::string_view text);

// Whether `text` holds an unescaped glob metacharacter.
bool has_glob_syntax(std::string_view text);

}  // namespace zor::permissions
