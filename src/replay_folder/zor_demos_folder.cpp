#include "replay_folder/zor_demos_folder.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>

#include "common/glib_handles.hpp"
#include "replay_folder/library_roots.hpp"
#include "services/fs/file_reader.hpp"

namespace zor::replay_folder {

namespace {

// Steam's own install, the distribution package's and the Flatpak's, in the order they are tried.
constexpr std::array<std::string_view, 3> kLibraryLists = {
    ".steam/steam/steamapps/libraryfolders.vdf",
    ".local/share/Steam/steamapps/libraryfolders.vdf",
    ".var/app/com.valvesoftware.Steam/data/Steam/steamapps/libraryfolders.vdf",
};
constexpr std::string_view kCompatData = "steamapps/compatdata";
constexpr std::string_view kAppId = "3300770";
constexpr std::string_view kLocalData = "pfx/drive_c/users/steamuser/AppData/Local";
constexpr std::string_view kDemos = "Zor/Saved/Demos";

// Valid UTF-8, NUL bytes included (GLib's validator stops at them).
bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        const size_t nul = text.find('\0');
        const std::string_view segment = text.substr(0, nul);
        if (!g_utf8_validate_len(segment.data(), segment.size(), nullptr)) return false;
        text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
    }
    return true;
}

// The whole file as UTF-8 text, or none when it is not a readable regular file of valid UTF-8.
std::optional<std::string> read_text(const std::string& path) {
    // The shared whole-file reader refuses FIFOs and devices, which could stall the main thread.
    auto bytes = services::fs::read_whole_file(path, services::fs::kMaxTextReadBytes);
    if (!bytes) return std::nullopt;
    std::string text(bytes->view());
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

// Follows links: a dangling link or an unreadable entry counts as absent.
bool exists(const std::string& path) {
    // A NUL inside a root would cut the path short and test some other place.
    if (path.find('\0') != std::string::npos) return false;
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string canonical_or_same(std::string path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                               &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

std::string to_text(const std::string& path) {
    // A path holds no NUL, so GLib's per-byte replacement sees the whole path.
    GCharHandle text(g_utf8_make_valid(path.data(), static_cast<gssize>(path.size())));
    return std::string(text.get());
}

std::optional<std::string> find_prefix(std::string_view home) {
    for (const std::string_view list : kLibraryLists) {
        const auto text = read_text(join_path(home, list));
        if (!text) continue;
        for (const std::string& root : library_roots(*text)) {
            // An empty root, a Windows drive path from a copied list, a relative one: resolved
            // here they would name some folder below wherever the program was started.
            if (!root.starts_with('/')) continue;
            std::string prefix = join_path(join_path(root, kCompatData), kAppId);
            if (exists(prefix)) return prefix;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string join_path(std::string_view left, std::string_view right) {
    std::string joined(left);
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += right;
    return joined;
}

std::optional<std::string> zor_demos_folder() {
    try {
        const char* home = std::getenv("HOME");
        if (!home || !g_utf8_validate(home, -1, nullptr)) return std::nullopt;
        const auto prefix = find_prefix(home);
        if (!prefix) return std::nullopt;
        return to_text(join_path(join_path(canonical_or_same(*prefix), kLocalData), kDemos));
    } catch (const std::exception&) {
        // Only an allocation can fail here; the interface treats none as "not found".
        return std::nullopt;
    }
}

}  // namespace zor::replay_folder
