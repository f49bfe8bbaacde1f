// UTF-8 checks for texts that go into JSON answers.
#pragma once

#include <string>
#include <string_view>

namespace zor::services::fs {

bool is_valid_utf8(std::string_view text);

// `bytes` decoded leniently: each maximal ill-formed subsequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace zor::services::fs
