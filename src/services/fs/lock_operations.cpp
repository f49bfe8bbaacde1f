// lock_file: an advisory lock that keeps copies of the program running at once out of each other's
// ledger passes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/fs/arguments.hpp"
#include "services/fs/checked_open.hpp"
#include "services/fs/fs_operations.hpp"
#include "services/fs/handle_table.hpp"

namespace zor::services::fs {

zor::Result<zor::OperationOutput> lock_file(const zor::OperationInput& input) {
    // It may create the lock file: held to its pattern letter for letter, like writes.
    auto path = checked_path_argument(input, zor::permissions::LetterCase::Significant);
    if (!path) return zor::Error{path.error()};
    // Close-on-exec: a program started from here (a browser for a link) must not inherit the
    // descriptor and hold the lock after we let it go. Non-blocking open: a pipe put in the lock
    // file's place cannot hold the call.
    Descriptor file =
        open_resolved(path->resolved, O_RDONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
    if (!file) return zor::fail(system_error_text("failed to lock", path->path, errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return zor::fail("failed to lock " + path->path + ": not a regular file");
    // flock belongs to the open file description: another process, or another open of the file in
    // this one, is refused until this descriptor is closed (or the process ends, crash included).
    int locked;
    do locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) return zor::OperationOutput{nullptr, std::nullopt};
        return zor::fail(system_error_text("failed to lock", path->path, errno));
    }
    // Counted with the open files: a page that takes locks in a loop is refused at the cap, not by
    // the process running out of descriptors.
    auto handle = handle_table().add_open_file(file.release(), input.page);
    if (!handle) return zor::Error{handle.error()};
    return zor::OperationOutput{zor::Json{{"rid", *handle}}, std::nullopt};
}

}  // namespace zor::services::fs
