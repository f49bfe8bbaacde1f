#include "services/fs/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "services/fs/arguments.hpp"
#include "services/fs/checked_open.hpp"

namespace zor::services::fs {
namespace {

constexpr int kNameAttempts = 100;
// Leaves room for the random suffix within the usual 255-byte name limit.
constexpr std::size_t kMaxStemLength = 200;

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
  public:
    TemporaryFile(int folder, std::string name, int fd)
        : folder_(folder), name_(std::move(name)), fd_(fd) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlinkat(folder_, name_.c_str(), 0);
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    void keep() { kept_ = true; }

  private:
    int folder_;
    std::string name_;
    int fd_;
    bool kept_ = false;
};

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t count = ::write(fd, content.data(), content.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// A save cut off by a crash leaves its temporary file behind; the next save clears such leftovers.
// Only old ones: a younger file may belong to a save still running in another copy of the program.
void remove_stale_temporaries(int folder, const std::string& stem, const std::string& keep) {
    constexpr time_t kStaleSeconds = 60;
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* directory = ::fdopendir(listing);
    if (!directory) {
        ::close(listing);
        return;
    }
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        // stem + 8 hex digits + ".tmp", exactly as written below.
        if (name.size() != stem.size() + 12 || !name.starts_with(stem) || !name.ends_with(".tmp"))
            continue;
        const std::string_view suffix = name.substr(stem.size(), 8);
        if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        struct stat info {};
        if (name == keep || ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        if (now - info.st_mtime >= kStaleSeconds) ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(directory);
}

}  // namespace

zor::Result<void> replace_file(int folder, const std::string& name, const std::string& shown,
                               std::string_view content, RenameFunction rename_function) {
    struct stat existing {};
    const bool exists = ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return zor::fail("failed to write " + shown + ": not a regular file");

    // Hidden and beside the target, so the rename stays within one file system.
    std::string stem = ".";  // built step by step: GCC 12 warns (-Wrestrict) on a chained +
    stem += name.substr(0, kMaxStemLength);
    stem += '.';
    int fd = -1;
    std::string temporary;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", g_random_int());
        temporary = stem + suffix + ".tmp";
        // 0666 lets the umask decide a new file's permission bits, as for any new file.
        fd = ::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            return zor::fail(system_error_text("failed to write", shown, errno));
    }
    if (fd < 0) return zor::fail(system_error_text("failed to write", shown, EEXIST));
    TemporaryFile file(folder, temporary, fd);

    if (exists && ::fchmod(file.fd(), existing.st_mode & 07777) != 0)
        return zor::fail(system_error_text("failed to write", shown, errno));
    if (!write_all(file.fd(), content) || ::fsync(file.fd()) != 0)
        return zor::fail(system_error_text("failed to write", shown, errno));
    if (file.close() != 0) return zor::fail(system_error_text("failed to write", shown, errno));
    if (rename_function(folder, file.name().c_str(), folder, name.c_str()) != 0)
        return zor::fail(system_error_text("failed to write", shown, errno));
    file.keep();
    remove_stale_temporaries(folder, stem, name);

    // Make the rename itself durable; the new content is in place either way.
    ::fsync(folder);
    return {};
}

zor::Result<void> replace_file(const std::string& resolved, std::string_view content,
                               RenameFunction rename_function) {
    Entry entry = open_entry(resolved);
    if (!entry.folder) return zor::fail(system_error_text("failed to write", resolved, errno));
    return replace_file(entry.folder.get(), entry.name, resolved, content, rename_function);
}

}  // namespace zor::services::fs
