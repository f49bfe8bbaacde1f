// Large byte buffers that cost no memory until read, for tests of size limits.
#pragma once

#include <sys/mman.h>

#include <cstddef>

#include "common/glib_handles.hpp"

namespace zor::testing {

// `size` zero bytes in anonymous pages that are never touched unless read.
inline zor::Bytes untouched_bytes(std::size_t size) {
    void* pages =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) return zor::Bytes();
    struct Mapping {
        void* pages;
        std::size_t size;
    };
    auto* mapping = new Mapping{pages, size};
    return zor::Bytes::adopt(g_bytes_new_with_free_func(
        pages, size,
        [](gpointer data) {
            auto* owned = static_cast<Mapping*>(data);
            ::munmap(owned->pages, owned->size);
            delete owned;
        },
        mapping));
}

}  // namespace zor::testing
