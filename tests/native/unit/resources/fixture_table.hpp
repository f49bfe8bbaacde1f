// A resource table built in the test from plain contents, compressed the way the build tool does.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "resources/resource_table.hpp"

namespace zor::resources::testing {

inline std::string brotli(const std::string& content) {
    size_t size = BrotliEncoderMaxCompressedSize(content.size());
    std::string packed(size, '\0');
    const bool ok =
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, content.size(),
                              reinterpret_cast<const uint8_t*>(content.data()), &size,
                              reinterpret_cast<uint8_t*>(packed.data()));
    EXPECT_TRUE(ok);
    packed.resize(size);
    return packed;
}

class FixtureTable {
  public:
    FixtureTable& add(const std::string& key, const std::string& content) {
        return add_packed(key, brotli(content), content.size());
    }
    // Stores `packed` as it is, for entries that must not decode.
    FixtureTable& add_packed(const std::string& key, std::string packed, size_t size) {
        keys_.push_back(key);
        packed_.push_back(std::move(packed));
        entries_.push_back({keys_.back(),
                            reinterpret_cast<const unsigned char*>(packed_.back().data()),
                            packed_.back().size(), size});
        return *this;
    }
    ResourceTable table() const { return {entries_, "'sha256-unused'"}; }

  private:
    std::deque<std::string>
        keys_;  // a deque keeps the views and pointers stable as entries are added
    std::deque<std::string> packed_;
    std::vector<ResourceEntry> entries_;
};

}  // namespace zor::resources::testing
