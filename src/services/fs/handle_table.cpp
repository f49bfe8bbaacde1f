#include "services/fs/handle_table.hpp"

#include <unistd.h>

namespace zor::services::fs {

HandleTable::~HandleTable() {
    for (const auto& [handle, resource] : resources_)
        if (const int* fd = std::get_if<int>(&resource)) ::close(*fd);
}

std::uint32_t HandleTable::add(int fd) {
    std::lock_guard guard(lock_);
    const std::uint32_t handle = next_++;
    resources_.emplace(handle, fd);
    return handle;
}

std::uint32_t HandleTable::add_bytes(zor::Bytes bytes) {
    std::lock_guard guard(lock_);
    const std::uint32_t handle = next_++;
    resources_.emplace(handle, std::move(bytes));
    return handle;
}

std::optional<zor::Bytes> HandleTable::bytes(std::uint32_t handle) const {
    std::lock_guard guard(lock_);
    const auto it = resources_.find(handle);
    if (it == resources_.end()) return std::nullopt;
    const auto* kept = std::get_if<zor::Bytes>(&it->second);
    if (kept == nullptr) return std::nullopt;
    return *kept;
}

bool HandleTable::close(std::uint32_t handle) {
    Resource resource;
    {
        std::lock_guard guard(lock_);
        const auto it = resources_.find(handle);
        if (it == resources_.end()) return false;
        resource = std::move(it->second);
        resources_.erase(it);
    }
    // Outside the lock: closing a file or freeing a large buffer may take a moment.
    if (const int* fd = std::get_if<int>(&resource)) ::close(*fd);
    return true;
}

std::size_t HandleTable::size() const {
    std::lock_guard guard(lock_);
    return resources_.size();
}

HandleTable& handle_table() {
    static HandleTable table;
    return table;
}

}  // namespace zor::services::fs
