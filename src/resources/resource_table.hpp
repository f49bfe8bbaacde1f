// The interface files, Brotli-compressed at build time and compiled into the executable.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zor::resources {

struct ResourceEntry {
    std::string_view key;  // begins with "/"
    const unsigned char* compressed;
    std::size_t compressed_size;
    std::size_t size;  // decompressed size: the decoder needs it up front
};

struct ResourceTable {
    std::span<const ResourceEntry> entries;
    // Hash-source of the script; consulted only when a content security policy is configured.
    std::string_view script_hash_source;
};

// Defined in the generated resources_data.cpp of the application build.
const ResourceTable& embedded_resources();

}  // namespace zor::resources
