// Base directories, resolved from the environment afresh on every call (never cached).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zor::config {

enum class BaseDirectory { Home, LocalData, AppLocalData, Cache, AppCache, Config, AppConfig };

// Absolute path, or none when the environment does not allow forming it.
std::optional<std::string> resolve(BaseDirectory which);

// Names used by the interface ("AppLocalData", "LocalData", "Home", ...).
std::optional<BaseDirectory> base_directory_from_name(std::string_view name);
std::string_view base_directory_name(BaseDirectory which);

}  // namespace zor::config
