// Opener check of open_external_url: the address against the opener's glob entries.
#pragma once

#include <optional>
#include <string_view>

#include "common/operation.hpp"
#include "common/result.hpp"

namespace zor::permissions {

// Each entry of scope.denied_urls / scope.allowed_urls is a glob over the whole address text
// ("*" spans "/" too, letter case significant). Admitted only when an allowed entry matches, no
// denied one does and no particular application is asked for; otherwise fails with
// "Not allowed to open url " + url.
zor::Result<void> check_opener(const zor::Scope& scope, std::string_view url,
                               std::optional<std::string_view> with_app);

}  // namespace zor::permissions
