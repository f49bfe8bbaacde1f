#include "services/fs/handle_table.hpp"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace zor::services::fs {

HandleTable::~HandleTable() {
    clear();
}

void HandleTable::release(const Resource& resource) {
    if (const int* fd = std::get_if<int>(&resource)) ::close(*fd);
}

namespace {

zor::Error page_gone() {
    return zor::Error{"the page that asked for this handle is gone"};
}

}  // namespace

std::uint64_t HandleTable::page() const {
    std::lock_guard guard(lock_);
    return page_;
}

zor::Result<std::uint32_t> HandleTable::add_open_file(int fd, std::uint64_t page) {
    zor::Error refusal = page_gone();
    {
        std::lock_guard guard(lock_);
        if (page == page_ && open_files_ < kMaxOpenFiles) {
            const std::uint32_t handle = next_++;
            resources_.emplace(handle, fd);
            ++open_files_;
            return handle;
        }
        if (page == page_)
            refusal = zor::fail("too many open files: at most " + std::to_string(kMaxOpenFiles) +
                                " may be open at once; close some first");
    }
    // Outside the lock, like every release.
    ::close(fd);
    return refusal;
}

zor::Result<std::uint32_t> HandleTable::add_bytes(zor::Bytes bytes, std::uint64_t page) {
    std::lock_guard guard(lock_);
    if (page != page_) return page_gone();
    const std::size_t size = bytes.size();
    if (kept_contents_ >= kMaxKeptContents || size > kMaxKeptBytes - kept_bytes_)
        return zor::fail("too much content kept: at most " + std::to_string(kMaxKeptContents) +
                         " files and " + std::to_string(kMaxKeptBytes >> 20) +
                         " MiB at once; close some first");
    const std::uint32_t handle = next_++;
    resources_.emplace(handle, std::move(bytes));
    ++kept_contents_;
    kept_bytes_ += size;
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
        if (const auto* kept = std::get_if<zor::Bytes>(&resource)) {
            --kept_contents_;
            kept_bytes_ -= kept->size();
        } else {
            --open_files_;
        }
    }
    // Outside the lock: closing a file or freeing a large buffer may take a moment.
    release(resource);
    return true;
}

void HandleTable::clear() {
    std::map<std::uint32_t, Resource> resources;
    {
        std::lock_guard guard(lock_);
        resources.swap(resources_);
        open_files_ = kept_contents_ = kept_bytes_ = 0;
        ++page_;
    }
    for (const auto& [handle, resource] : resources) release(resource);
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
