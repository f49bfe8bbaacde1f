#include "services/fs/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/fs/arguments.hpp"

namespace zor::services::fs {
namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

zor::Result<zor::Bytes> read_whole_file(const std::string& path) {
    // Non-blocking open, so a pipe with no writer cannot hold the call.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return zor::fail(system_error_text("failed to open", path, errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return zor::fail(system_error_text("failed to read", path, errno));
    if (!S_ISREG(info.st_mode)) return zor::fail("failed to read " + path + ": not a regular file");

    // The size is a hint: the file may grow or shrink while it is read.
    gsize capacity = static_cast<gsize>(info.st_size) + 1;
    gsize length = 0;
    GCharHandle buffer(static_cast<char*>(g_malloc(capacity)));
    for (;;) {
        if (length == capacity) {
            capacity *= 2;
            buffer = GCharHandle(static_cast<char*>(g_realloc(buffer.release(), capacity)));
        }
        const ssize_t count = ::read(file.get(), buffer.get() + length, capacity - length);
        if (count < 0) {
            if (errno == EINTR) continue;
            return zor::fail(system_error_text("failed to read", path, errno));
        }
        if (count == 0) break;
        length += static_cast<gsize>(count);
    }
    return zor::Bytes::adopt(g_bytes_new_take(buffer.release(), length));
}

}  // namespace zor::services::fs
