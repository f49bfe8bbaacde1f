/*
 * Tests decompress on ResourceEntry values holding a key, a pointer to brotli-packed bytes, the
 * packed size and the recorded original size. A success must give back exactly the original bytes.
 * Every failure must name the entry's key in its error text.
 */
#include "resources/decompress.hpp"

#include <gtest/gtest.h>

#include "fixture_table.hpp"

namespace zor::resources {
namespace {

using testing::brotli;

TEST(ResourceDecompress, RestoresTheOriginalBytes) {
    std::string content = "<!doctype html>\n";
    // The explicit length of 10 keeps the embedded NUL and high bytes, which a plain C-string
    // constructor would cut at the NUL.
    content += std::string("\0\xFF\x80 binary", 10);
    for (int i = 0; i < 2000; ++i) content += "repeated text " + std::to_string(i);
    const std::string packed = brotli(content);
    const ResourceEntry entry{"/x", reinterpret_cast<const unsigned char*>(packed.data()),
                              packed.size(), content.size()};
    const auto bytes = decompress(entry);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, content);
}

TEST(ResourceDecompress, EmptyContent) {
    const std::string packed = brotli("");
    const auto bytes = decompress(
        {"/empty", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 0});
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, "");
}

TEST(ResourceDecompress, FailsWithTheKeyInTheText) {
    const std::string content(1000, 'a');
    const std::string packed = brotli(content);
    const std::string garbage = "this is not a brotli stream at all";
    struct Case {
        const char* what;
        std::string stored;
        size_t size;
    };
    // A recorded size off by one in either direction fails, so the decoded length must match
    // exactly. An empty stored stream fails even though a size is recorded.
    for (const Case& c :
         {Case{"garbage", garbage, 100},
          Case{"recorded size too small", packed, content.size() - 1},
          Case{"recorded size too large", packed, content.size() + 1},
          Case{"truncated stream", packed.substr(0, packed.size() / 2), content.size()},
          Case{"nothing stored", "", content.size()}}) {
        const auto bytes =
            decompress({"/assets/app.js", reinterpret_cast<const unsigned char*>(c.stored.data()),
                        c.stored.size(), c.size});
        ASSERT_FALSE(bytes.ok()) << c.what;
        EXPECT_NE(bytes.error().find("/assets/app.js"), std::string::npos)
            << c.what << ": " << bytes.error();
    }
}

}  // namespace
}  // namespace zor::resources
