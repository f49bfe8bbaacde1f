#include "services/fs/handle_table.hpp"

#include <unistd.h>

namespace zor::services::fs {

HandleTable::~HandleTable() {
    for (const auto& [handle, fd] : descriptors_) ::close(fd);
}

std::uint32_t HandleTable::add(int fd) {
    std::lock_guard guard(lock_);
    const std::uint32_t handle = next_++;
    descriptors_.emplace(handle, fd);
    return handle;
}

bool HandleTable::close(std::uint32_t handle) {
    int fd;
    {
        std::lock_guard guard(lock_);
        const auto it = descriptors_.find(handle);
        if (it == descriptors_.end()) return false;
        fd = it->second;
        descriptors_.erase(it);
    }
    ::close(fd);
    return true;
}

std::size_t HandleTable::size() const {
    std::lock_guard guard(lock_);
    return descriptors_.size();
}

HandleTable& handle_table() {
    static HandleTable table;
    return table;
}

}  // namespace zor::services::fs
