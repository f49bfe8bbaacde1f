// write_file_text, make_directory, rename_file: the ways the interface changes the disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "services/fs/arguments.hpp"
#include "services/fs/atomic_file.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/pieced_text.hpp"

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

namespace {

// {path, baseDir?, pieces, base?}: the text in pieces, some of them taken from the text last
// written to the path this way (named by `base`). Answers {text: n}, n naming the text now
// written, or {text: null}, nothing written, when the earlier text is no longer kept.
zor::Result<zor::OperationOutput> write_text_pieces(const zor::OperationInput& input) {
    if (input.args.contains("text"))
        return zor::fail("invalid arguments: give \"text\" or \"pieces\", not both");
    std::optional<std::uint64_t> base;
    if (const auto given = input.args.find("base");
        given != input.args.end() && !given->is_null()) {
        if (!given->is_number_unsigned())
            return zor::fail("invalid arguments: \"base\" must be a text number");
        base = given->get<std::uint64_t>();
    }
    auto path = checked_path_argument(input, zor::permissions::LetterCase::Significant);
    if (!path) return zor::Error{path.error()};
    // Kept by the path the text went to; a text once used here is not used again.
    std::optional<PiecedText> earlier;
    if (base) {
        earlier = kept_texts().take(path->resolved, *base);
        if (!earlier) return zor::OperationOutput{zor::Json{{"text", nullptr}}, std::nullopt};
    }
    auto text = assemble_text(input.args["pieces"], earlier ? &*earlier : nullptr,
                              input.bytes ? input.bytes->view() : std::string_view{});
    if (!text) return zor::Error{text.error()};
    if (auto written = replace_file(path->resolved, text->content); !written)
        return zor::fail(written.error());
    const std::uint64_t number = kept_texts().keep(path->resolved, std::move(*text));
    return zor::OperationOutput{zor::Json{{"text", number}}, std::nullopt};
}

}  // namespace

zor::Result<zor::OperationOutput> write_file_text(const zor::OperationInput& input) {
    if (input.args.is_object() && input.args.contains("pieces")) return write_text_pieces(input);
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

zor::Result<zor::OperationOutput> rename_file(const zor::OperationInput& input) {
    // Both ends change the file system: held to their patterns letter for letter, like writes.
    auto from = checked_path_argument(input, zor::permissions::LetterCase::Significant);
    if (!from) return zor::Error{from.error()};
    auto to_text = string_argument(input.args, "to");
    if (!to_text) return zor::Error{to_text.error()};
    auto base = base_directory_argument(input.args);
    if (!base) return zor::Error{base.error()};
    auto to = zor::permissions::check_path_resolved(input.scope, *to_text, *base,
                                                    zor::permissions::LetterCase::Significant);
    if (!to) return zor::Error{to.error()};

    struct stat info {};
    if (::lstat(from->path.c_str(), &info) != 0)
        return zor::fail(system_error_text("failed to rename", from->path, errno));
    if (S_ISDIR(info.st_mode)) return zor::fail("failed to rename " + from->path + ": a folder");
    // Never over an existing file: what is set aside must not take the place of anything.
    if (::renameat2(AT_FDCWD, from->path.c_str(), AT_FDCWD, to->path.c_str(), RENAME_NOREPLACE) ==
        0)
        return zor::OperationOutput{nullptr, std::nullopt};
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the no-replace form: look first, then rename.
        struct stat existing {};
        if (::lstat(to->path.c_str(), &existing) == 0)
            error = EEXIST;
        else if (::rename(from->path.c_str(), to->path.c_str()) == 0)
            return zor::OperationOutput{nullptr, std::nullopt};
        else
            error = errno;
    }
    return zor::fail(system_error_text("failed to rename", from->path, error));
}

}  // namespace zor::services::fs
