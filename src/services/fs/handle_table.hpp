// Open files handed to the interface as numeric handles, until close_handle releases them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace zor::services::fs {

class HandleTable {
  public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    ~HandleTable();

    // Takes ownership of `fd`; answers its handle. Handles are never reused within a process.
    std::uint32_t add(int fd);
    // Closes the descriptor behind `handle`; false when there is no such handle.
    bool close(std::uint32_t handle);
    std::size_t size() const;

  private:
    mutable std::mutex lock_;
    std::map<std::uint32_t, int> descriptors_;
    std::uint32_t next_ = 1;
};

// The process-wide table that open_file fills and close_handle empties.
HandleTable& handle_table();

}  // namespace zor::services::fs
