#include "replay_folder/library_roots.hpp"

#include <optional>

namespace zor::replay_folder {

namespace {

// The value of a `"path" "value"` line; the third quote opens the value, a fourth (if any) ends it.
std::optional<std::string_view> path_value(std::string_view line) {
    const size_t first = line.find('"');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = line.find('"', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (line.substr(first + 1, second - first - 1) != "path") return std::nullopt;
    const size_t third = line.find('"', second + 1);
    if (third == std::string_view::npos) return std::nullopt;
    const size_t fourth = line.find('"', third + 1);
    const size_t end = fourth == std::string_view::npos ? line.size() : fourth;
    return line.substr(third + 1, end - third - 1);
}

}  // namespace

std::vector<std::string> library_roots(std::string_view text) {
    std::vector<std::string> roots;
    while (!text.empty()) {
        const size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        // Only a carriage return right before the line feed belongs to the line ending.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (const auto value = path_value(line)) roots.emplace_back(*value);
    }
    return roots;
}

}  // namespace zor::replay_folder
