#include "services/http/trust_store.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/glib_handles.hpp"

namespace zor::http {
namespace {

struct TrustEntry {
    int fd;  // kept open: the database re-reads the file at handshake time
    GTlsDatabase* database;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

zor::Result<TrustEntry> load(std::string_view pem) {
    // The database API reads a file by name; a memory-backed file keeps the roots off the disk.
    int fd = ::memfd_create("orvane-trust-roots", MFD_CLOEXEC);
    if (fd < 0) return zor::fail(std::string("cannot create trust store: ") + std::strerror(errno));
    if (!write_all(fd, pem)) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        return zor::fail("cannot write trust store: " + reason);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    GErrorHandle error;
    GTlsDatabase* database = g_tls_file_database_new(path.c_str(), error.out());
    if (!database) {
        ::close(fd);
        return zor::fail("cannot load trust store: " + error_text(error.get()));
    }
    return TrustEntry{fd, database};
}

}  // namespace

zor::Result<GTlsDatabase*> trust_database(std::string_view pem) {
    // Never freed: the entries are process-wide by design.
    static std::mutex mutex;
    static auto* entries = new std::map<std::string, TrustEntry, std::less<>>();

    std::lock_guard lock(mutex);
    if (auto it = entries->find(pem); it != entries->end()) return it->second.database;
    auto entry = load(pem);
    if (!entry) return zor::fail(entry.error());
    entries->emplace(std::string(pem), *entry);
    return entry->database;
}

}  // namespace zor::http
