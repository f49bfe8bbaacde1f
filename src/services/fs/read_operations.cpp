// open_file, close_handle, read_file_bytes, read_file_text: reading, and handles for it.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "services/fs/arguments.hpp"
#include "services/fs/file_reader.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/handle_table.hpp"
#include "services/fs/utf8.hpp"

namespace zor::services::fs {
namespace {

// Options that would let a handle change a file; none of them is offered.
constexpr std::array<const char*, 5> kWritingOptions{"write", "append", "create", "createNew",
                                                     "truncate"};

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

}  // namespace

zor::Result<zor::OperationOutput> open_file(const zor::OperationInput& input) {
    if (auto read_only = require_read_only(input.args); !read_only)
        return zor::fail(read_only.error());
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    // Non-blocking open, so a pipe with no writer cannot hold the call; reads then block as usual.
    const int fd = ::open(path->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return zor::fail(system_error_text("failed to open", path->path, errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return zor::OperationOutput{zor::Json{{"rid", handle_table().add(fd)}}, std::nullopt};
}

zor::Result<zor::OperationOutput> close_handle(const zor::OperationInput& input) {
    const auto rid = input.args.is_object() ? input.args.find("rid") : input.args.end();
    if (rid == input.args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > UINT32_MAX)
        return zor::fail("invalid arguments: \"rid\" must be a resource id");
    const auto handle = rid->get<std::uint32_t>();
    if (!handle_table().close(handle))
        return zor::fail("bad resource id " + std::to_string(handle));
    return zor::OperationOutput{nullptr, std::nullopt};
}

zor::Result<zor::OperationOutput> read_file_bytes(const zor::OperationInput& input) {
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    auto content = read_whole_file(path->path);
    if (!content) return zor::Error{content.error()};
    return zor::OperationOutput{nullptr, std::move(*content)};
}

zor::Result<zor::OperationOutput> read_file_text(const zor::OperationInput& input) {
    auto path = checked_path_argument(input);
    if (!path) return zor::Error{path.error()};
    auto content = read_whole_file(path->path);
    if (!content) return zor::Error{content.error()};
    return zor::OperationOutput{to_valid_utf8(content->view()), std::nullopt};
}

}  // namespace zor::services::fs
