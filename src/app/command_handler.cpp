#include "app/command_handler.hpp"

#include "replay_folder/zor_demos_folder.hpp"

namespace zor::app {

std::optional<Json> handle_command(const std::string& name, const Json& /*args: ignored*/) {
    // Compared over the whole name, byte for byte: "zor_demos_folder " or "Zor_demos_folder" are unknown.
    if (name == "zor_demos_folder") {
        std::optional<std::string> folder = replay_folder::zor_demos_folder();
        return folder ? Json(*folder) : Json(nullptr);
    }
    return std::nullopt;
}

}  // namespace zor::app
