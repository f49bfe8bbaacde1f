// Resources handed to the interface as numeric handles, until close_handle releases them: open
// files, and file contents kept native so that large bytes need not cross into the page.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "common/glib_handles.hpp"

namespace zor::services::fs {

class HandleTable {
  public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    ~HandleTable();

    // Takes ownership of `fd`; answers its handle. Handles are never reused within a process.
    std::uint32_t add(int fd);
    // Keeps a reference to `bytes`; answers its handle.
    std::uint32_t add_bytes(zor::Bytes bytes);
    // A reference of its own to the kept bytes behind `handle`; none for an unknown or released
    // handle, or one that holds a file. The bytes stay valid after the handle is released.
    std::optional<zor::Bytes> bytes(std::uint32_t handle) const;
    // Releases what is behind `handle` (closes a file, drops kept bytes); false when there is no
    // such handle.
    bool close(std::uint32_t handle);
    std::size_t size() const;

  private:
    using Resource = std::variant<int, zor::Bytes>;
    mutable std::mutex lock_;
    std::map<std::uint32_t, Resource> resources_;
    std::uint32_t next_ = 1;
};

// The process-wide table that open_file and kept reads fill and close_handle empties.
HandleTable& handle_table();

}  // namespace zor::services::fs
