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
#include "services/fs/checked_open.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/pieced_text.hpp"

namespace zor::services::fs {
namespace {

// Like `mkdir -p` on a resolved path: every missing folder along the way, an existing folder
// being no error. Each one is made in its parent as reached with no link on the way, so a link
// swapped in for a folder after the check fails the call instead of leading elsewhere.
int make_directories(std::string_view resolved) {
    for (std::size_t end = resolved.find('/', 1);; end = resolved.find('/', end + 1)) {
        Entry entry = open_entry(resolved.substr(0, end));
        if (!entry.folder) return errno;
        if (::mkdirat(entry.folder.get(), entry.name.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
        if (end == std::string_view::npos) break;
    }
    // What stands there now is a folder (not a file, nor a link).
    return open_resolved(resolved, O_PATH | O_DIRECTORY) ? 0 : errno;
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
    Entry entry = open_entry(path->resolved);
    if (!entry.folder)
        return zor::fail(system_error_text("failed to write", path->resolved, errno));
    if (auto written = replace_file(entry.folder.get(), entry.name, path->resolved, text); !written)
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
    int error = 0;
    if (recursive) {
        error = make_directories(path->resolved);
    } else {
        Entry entry = open_entry(path->resolved);
        if (!entry.folder || ::mkdirat(entry.folder.get(), entry.name.c_str(), 0777) != 0)
            error = errno;
    }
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

    // Both ends as checked: the entries the resolved paths name, in folders reached without links.
    Entry source = open_entry(from->resolved);
    if (!source.folder) return zor::fail(system_error_text("failed to rename", from->path, errno));
    Entry target = open_entry(to->resolved);
    if (!target.folder) return zor::fail(system_error_text("failed to rename", from->path, errno));
    struct stat info {};
    if (::fstatat(source.folder.get(), source.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return zor::fail(system_error_text("failed to rename", from->path, errno));
    if (S_ISDIR(info.st_mode)) return zor::fail("failed to rename " + from->path + ": a folder");
    // A link there came after the check, which resolved every link.
    if (S_ISLNK(info.st_mode))
        return zor::fail(system_error_text("failed to rename", from->path, ELOOP));
    // Never over an existing file: what is set aside must not take the place of anything.
    if (::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(),
                    target.name.c_str(), RENAME_NOREPLACE) == 0)
        return zor::OperationOutput{nullptr, std::nullopt};
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the no-replace form: look first, then rename.
        struct stat existing {};
        if (::fstatat(target.folder.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) ==
            0)
            error = EEXIST;
        else if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(),
                            target.name.c_str()) == 0)
            return zor::OperationOutput{nullptr, std::nullopt};
        else
            error = errno;
    }
    return zor::fail(system_error_text("failed to rename", from->path, error));
}

}  // namespace zor::services::fs
