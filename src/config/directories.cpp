/*
 * Turns each BaseDirectory into an absolute path read from the environment on every call. HOME is
 * used directly; the XDG data, cache and config variables are used when absolute, otherwise a
 * HOME-relative default applies. The App variants append the configured identifier. One fixed
 * table converts between the interface's names and the enum in both directions.
 */
#include "config/directories.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "config/app_config.hpp"

namespace zor::config {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// XDG variables count only when absolute; otherwise the home-relative default applies.
std::optional<std::string> xdg(const char* variable, const char* home_relative) {
    // A relative value such as "data" is ignored. With XDG_DATA_HOME unset and HOME=/home/u, the
    // answer is /home/u/.local/share.
    if (auto value = env(variable); value && value->front() == '/') return value;
    auto home = env("HOME");
    if (!home) return std::nullopt;
    return *home + "/" + home_relative;
}

std::optional<std::string> with_identifier(std::optional<std::string> base) {
    if (!base) return std::nullopt;
    // AppCache with HOME=/home/u and no XDG_CACHE_HOME gives /home/u/.cache/ followed by the
    // identifier; with no base there is no answer.
    return *base + "/" + std::string(app_config().identifier);
}

constexpr std::array<std::pair<std::string_view, BaseDirectory>, 7> kNames{{
    {"Home", BaseDirectory::Home},
    {"LocalData", BaseDirectory::LocalData},
    {"AppLocalData", BaseDirectory::AppLocalData},
    {"Cache", BaseDirectory::Cache},
    {"AppCache", BaseDirectory::AppCache},
    {"Config", BaseDirectory::Config},
    {"AppConfig", BaseDirectory::AppConfig},
}};

}  // namespace

std::optional<std::string> resolve(BaseDirectory which) {
    switch (which) {
        case BaseDirectory::Home:
            return env("HOME");
        case BaseDirectory::LocalData:
            return xdg("XDG_DATA_HOME", ".local/share");
        case BaseDirectory::AppLocalData:
            return with_identifier(xdg("XDG_DATA_HOME", ".local/share"));
        case BaseDirectory::Cache:
            return xdg("XDG_CACHE_HOME", ".cache");
        case BaseDirectory::AppCache:
            return with_identifier(xdg("XDG_CACHE_HOME", ".cache"));
        case BaseDirectory::Config:
            return xdg("XDG_CONFIG_HOME", ".config");
        case BaseDirectory::AppConfig:
            return with_identifier(xdg("XDG_CONFIG_HOME", ".config"));
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

std::optional<BaseDirectory> base_directory_from_name(std::string_view name) {
    for (const auto& [text, value] : kNames)
        if (text == name) return value;
    return std::nullopt;
}

std::string_view base_directory_name(BaseDirectory which) {
    for (const auto& [text, value] : kNames)
        if (value == which) return text;
    // An empty view answers a value missing from the table.
    return {};
}

}  // namespace zor::config
