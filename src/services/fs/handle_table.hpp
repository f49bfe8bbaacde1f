// Resources handed to the interface as numeric handles, until close_handle releases them: open
// files and held locks, and file contents kept native so that large bytes need not cross into the
// page. Every handle belongs to the page that asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "common/glib_handles.hpp"
#include "common/result.hpp"

namespace zor::services::fs {

class HandleTable {
  public:
    // The page asks for these; a page that never closes them must not exhaust the process's
    // descriptors (the ledger could no longer be saved) or its memory. Locks are open files too.
    static constexpr std::size_t kMaxOpenFiles = 64;
    static constexpr std::size_t kMaxKeptContents = 64;
    static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    ~HandleTable();

    // The generation of the page that handles are handed to now; clear() starts the next one. An
    // operation notes it when the page asks, as its work may finish after the page has gone.
    std::uint64_t page() const;

    // Takes ownership of `fd` (an open file, or a lock held through it); answers its handle.
    // Handles are never reused within a process. Refused, with `fd` closed, once kMaxOpenFiles
    // are open, or when `page` has gone meanwhile (nobody could ever close it).
    zor::Result<std::uint32_t> add_open_file(int fd, std::uint64_t page);
    // Keeps a reference to `bytes`; answers its handle. Refused past kMaxKeptContents contents or
    // kMaxKeptBytes in all, and for a page that has gone.
    zor::Result<std::uint32_t> add_bytes(zor::Bytes bytes, std::uint64_t page);
    // A reference of its own to the kept bytes behind `handle`; none for an unknown or released
    // handle, or one that holds a file. The bytes stay valid after the handle is released.
    std::optional<zor::Bytes> bytes(std::uint32_t handle) const;
    // Releases what is behind `handle` (closes a file, drops kept bytes); false when there is no
    // such handle.
    bool close(std::uint32_t handle);
    // Releases every handle, as when the page that held them is gone, and starts the next page.
    void clear();
    std::size_t size() const;

  private:
    using Resource = std::variant<int, zor::Bytes>;
    static void release(const Resource& resource);

    mutable std::mutex lock_;
    std::map<std::uint32_t, Resource> resources_;
    std::uint32_t next_ = 1;
    std::uint64_t page_ = 0;
    std::size_t open_files_ = 0;
    std::size_t kept_contents_ = 0;
    std::size_t kept_bytes_ = 0;
};

// The process-wide table that open_file, lock_file and kept reads fill and close_handle empties.
HandleTable& handle_table();

}  // namespace zor::services::fs
