// The application command that finds the game's replay folder in the Steam libraries on this
// machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zor::replay_folder {

// The replay folder inside the game's Proton prefix of the first library that holds one, from
// Steam's library list files below HOME; none when nothing is found. Never throws. It blocks for
// as long as the disk does (a library on a dead network mount): keep it off the window's thread.
std::optional<std::string> zor_demos_folder();

// `left` + "/" + `right`, without a separator when `left` is empty or already ends in "/".
std::string join_path(std::string_view left, std::string_view right);

}  // namespace zor::replay_folder
