#include "services/fs/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "services/fs/arguments.hpp"

namespace zor::services::fs {
namespace {

std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

zor::Result<zor::Bytes> read_whole_file(const std::string& path, std::size_t max_bytes) {
    return read_whole_file(Descriptor(::open(path.c_str(), kReadFlags | O_CLOEXEC)), path,
                           max_bytes);
}

zor::Result<zor::Bytes> read_whole_file(Descriptor file, const std::string& path,
                                        std::size_t max_bytes) {
    if (!file) return zor::fail(system_error_text("failed to open", path, errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return zor::fail(system_error_text("failed to read", path, errno));
    if (!S_ISREG(info.st_mode)) return zor::fail("failed to read " + path + ": not a regular file");
    const std::string too_large =
        "failed to read " + path + ": the file is larger than " + size_text(max_bytes);
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        return zor::fail(too_large);

    // One byte past the limit is room enough to learn that a growing file went past it.
    const gsize limit = max_bytes + 1;
    gsize capacity = std::min<gsize>(static_cast<gsize>(info.st_size) + 1, limit);
    gsize length = 0;
    GCharHandle buffer(static_cast<char*>(g_try_malloc(capacity)));
    if (!buffer) return zor::fail("failed to read " + path + ": out of memory");
    for (;;) {
        if (length == capacity) {
            if (capacity == limit) return zor::fail(too_large);
            const gsize grown = std::min(capacity * 2, limit);
            char* bigger = static_cast<char*>(g_try_realloc(buffer.get(), grown));
            if (!bigger) return zor::fail("failed to read " + path + ": out of memory");
            buffer.release();
            buffer.reset(bigger);
            capacity = grown;
        }
        const ssize_t count = ::read(file.get(), buffer.get() + length, capacity - length);
        if (count < 0) {
            if (errno == EINTR) continue;
            return zor::fail(system_error_text("failed to read", path, errno));
        }
        if (count == 0) break;
        length += static_cast<gsize>(count);
    }
    // A file that shrank leaves unused room behind: give it back.
    if (capacity - length > 4096)
        if (char* fitted = static_cast<char*>(g_try_realloc(buffer.get(), length ? length : 1))) {
            buffer.release();
            buffer.reset(fitted);
        }
    return zor::Bytes::adopt(g_bytes_new_take(buffer.release(), length));
}

}  // namespace zor::services::fs
