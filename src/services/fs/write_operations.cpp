// write_file_text, make_directory: the only two ways the interface changes the disk.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "services/fs/arguments.hpp"
#include "services/fs/atomic_file.hpp"
#include "services/fs/fs_operations.hpp"

namespace zor::services::fs {
namespace {

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Like `mkdir -p`: every missing folder along the way, an existing folder being no error.
int make_directories(const std::string& absolute) {
    std::string prefix;
    std::size_t start = 1;
    while (start <= absolute.size()) {
        std::size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        prefix = absolute.substr(0, end);
        start = end + 1;
        if (is_directory(prefix)) continue;
        if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(prefix)))
            return errno == EEXIST ? ENOTDIR : errno;
    }
    return 0;
}

}  // namespace

zor::Result<zor::OperationOutput> write_file_text(const zor::OperationInput& input) {
    // Large texts arrive as staged UTF-8 bytes, so they are neither escaped into the message nor
    // parsed out of it; small ones may come inline.
    std::string inline_text;
    std::string_view text;
    if (input.bytes) {
        if (input.args.is_object() && input.args.contains("text"))
            return zor::fail("invalid arguments: give \"text\" or staged bytes, not both");
        text = input.bytes->view();
        if (!g_utf8_validate_len(text.data(), text.size(), nullptr))
            return zor::fail("invalid arguments: the staged text is not valid UTF-8");
    } else {
        auto given = string_argument(input.args, "text");
        if (!given) return zor::Error{given.error()};
        inline_text = std::move(*given);
        text = inline_text;
    }
    auto path = checked_path_argument(input, zor::permissions::LetterCase::Significant);
    if (!path) return zor::Error{path.error()};
    // Written where the check looked: through a link to its target, never over the link.
    if (auto written = replace_file(path->resolved, text); !written)
        return zor::fail(written.error());
    return zor::OperationOutput{nullptr, std::nullopt};
}

zor::Result<zor::OperationOutput> make_directory(const zor::OperationInput& input) {
    bool recursive = false;
    if (input.args.is_object()) {
        const auto option = input.args.find("recursive");
        if (option != input.args.end() && !option->is_null()) {
            if (!option->is_boolean())
                return zor::fail("invalid arguments: \"recursive\" must be a boolean");
            recursive = option->get<bool>();
        }
    }
    auto path = checked_path_argument(input, zor::permissions::LetterCase::Significant);
    if (!path) return zor::Error{path.error()};
    const std::string& target = path->resolved;
    const int error =
        recursive ? make_directories(target) : (::mkdir(target.c_str(), 0777) == 0 ? 0 : errno);
    if (error != 0)
        return zor::fail(system_error_text("failed to create directory", path->path, error));
    return zor::OperationOutput{nullptr, std::nullopt};
}

}  // namespace zor::services::fs
