// Path forms used by the path check: lexical normalisation and the resolved form that is matched.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zor::permissions {

// Joins with "/": a separator is added unless `left` is empty or ends in "/"; an absolute
// `right` replaces `left`; an empty `right` leaves `left` unchanged.
std::string join(std::string_view left, std::string_view right);

// Removes ".", ".." and doubled or trailing separators without looking at the disk. ".." above
// the root of an absolute path stays at the root; a relative path keeps its leading "..".
std::string normalize_lexically(std::string_view path);

// The form of an absolute path that the patterns are matched against: every existing component
// resolved as the kernel would (symbolic links followed, the last one included), and the part
// from the first missing component on taken lexically. Fails on a symbolic link loop.
zor::Result<std::string> resolve_for_matching(std::string_view absolute_path);

}  // namespace zor::permissions
