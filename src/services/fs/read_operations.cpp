// open_file, close_handle, read_file_bytes, bytes_digest, read_file_text: reading, and handles
// for it.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "services/fs/arguments.hpp"
#include "services/fs/checked_open.hpp"
#include "services/fs/file_reader.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/handle_table.hpp"
#include "services/fs/utf8.hpp"

namespace zor::services::fs {
namespace {

// Options that would let a handle change a file; none of them is offered.
constexpr std::array<const char*, 5> kWritingOptions{"write", "append", "create", "createNew",
                                                     "truncate"};

// Absent or null options pass. Each writing option must be absent, null or false, and read must be
// absent, null or true: {"read": true, "write": false} passes, {"append": true} is refused by
// name.
zor::Result<void> require_read_only(const zor::Json& args) {
    const auto options = args.find("options");
    if (options == args.end() || options->is_null()) return {};
    if (!options->is_object()) return zor::fail("invalid arguments: \"options\" must be an object");
    for (const char* name : kWritingOptions) {
        const auto option = options->find(name);
        if (option != options->end() && !option->is_null() && *option != false)
            return zor::fail(std::string("open_file opens files for reading only; \"") + name +
                             "\" is not offered");
    }
    const auto read = options->find("read");
    if (read != options->end() && !read->is_null() && *read != true)
        return zor::fail("open_file opens files for reading only; \"read\" must be true");
    return {};
}

// A non-object args or a missing rid gives the same error as a value outside 0..UINT32_MAX or not
// an integer.
zor::Result<std::uint32_t> rid_argument(const zor::Json& args) {
    const auto rid = args.is_object() ? args.find("rid") : args.end();
    if (rid == args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > UINT32_MAX)
        return zor::fail("invalid arguments: \"rid\" must be a resource id");
    return rid->get<std::uint32_t>();
}

}  // namespace

zor::Result<zor::OperationOutput> open_file(const zor::OperationInput& input) {
    if (auto read_only = require_read_only(input.args); !read_only)
        return zor::fail(read_only.error());
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    // Non-blocking open, so a pipe with no writer cannot hold the call; reads then block as usual.
    Descriptor file = open_resolved(path->resolved, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!file) return zor::fail(system_error_text("failed to open", path->path, errno));
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    // release passes the descriptor to the handle table, which counts it against the page.
    auto handle = handle_table().add_open_file(file.release(), input.page);
    if (!handle) return zor::Error{handle.error()};
    return zor::OperationOutput{zor::Json{{"rid", *handle}}, std::nullopt};
}

zor::Result<zor::OperationOutput> close_handle(const zor::OperationInput& input) {
    auto handle = rid_argument(input.args);
    if (!handle) return zor::Error{handle.error()};
    // close reports false for an id it does not hold.
    if (!handle_table().close(*handle))
        return zor::fail("bad resource id " + std::to_string(*handle));
    return zor::OperationOutput{nullptr, std::nullopt};
}

zor::Result<zor::OperationOutput> read_file_bytes(const zor::OperationInput& input) {
    auto keep = flag_argument(input.args, "keep");
    if (!keep) return zor::Error{keep.error()};
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    // The whole file is read up to kMaxReplayReadBytes.
    auto content =
        read_whole_file(open_resolved(path->resolved, kReadFlags), path->path, kMaxReplayReadBytes);
    if (!content) return zor::Error{content.error()};
    if (*keep) {
        // The size is taken before content is moved into the table.
        const std::size_t size = content->size();
        auto rid = handle_table().add_bytes(std::move(*content), input.page);
        if (!rid) return zor::Error{rid.error()};
        return zor::OperationOutput{zor::Json{{"rid", *rid}, {"size", size}}, std::nullopt};
    }
    // Without keep, the bytes go back as the binary part of the output and the JSON part is null.
    return zor::OperationOutput{nullptr, std::move(*content)};
}

zor::Result<zor::OperationOutput> bytes_digest(const zor::OperationInput& input) {
    auto handle = rid_argument(input.args);
    if (!handle) return zor::Error{handle.error()};
    auto kept = handle_table().bytes(*handle);
    if (!kept) return zor::fail("no kept bytes under resource id " + std::to_string(*handle));
    // SHA-256 of the kept bytes; empty bytes skip the update and give the digest of empty input.
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    if (kept->size() > 0)
        g_checksum_update(checksum, kept->data(), static_cast<gssize>(kept->size()));
    // The hex text belongs to the checksum, so it is copied into a string before g_checksum_free.
    std::string hex = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return zor::OperationOutput{std::move(hex), std::nullopt};
}

// Reads up to kMaxTextReadBytes. asBytes returns binary, and bytes that are not valid UTF-8 first
// pass through to_valid_utf8.
zor::Result<zor::OperationOutput> read_file_text(const zor::OperationInput& input) {
    auto as_bytes = flag_argument(input.args, "asBytes");
    if (!as_bytes) return zor::Error{as_bytes.error()};
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    auto content =
        read_whole_file(open_resolved(path->resolved, kReadFlags), path->path, kMaxTextReadBytes);
    if (!content) return zor::Error{content.error()};
    if (*as_bytes) {
        // Already valid UTF-8 is handed over as it is, without a copy.
        if (g_utf8_validate_len(content->view().data(), content->size(), nullptr))
            return zor::OperationOutput{nullptr, std::move(*content)};
        return zor::OperationOutput{nullptr, zor::Bytes::take(to_valid_utf8(content->view()))};
    }
    // Without asBytes, the text returns as a JSON string after to_valid_utf8.
    return zor::OperationOutput{to_valid_utf8(content->view()), std::nullopt};
}

}  // namespace zor::services::fs
