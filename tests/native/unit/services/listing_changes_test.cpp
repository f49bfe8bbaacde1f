// Listings kept for the page, and the parts that turn one listing into the next.
#include "services/fs/listing_changes.hpp"

#include <gtest/gtest.h>

namespace zor::services::fs {
namespace {

// Files named by single letters; an upper-case letter is a newer version of the same file.
std::vector<ListedFile> files(std::string_view names) {
    std::vector<ListedFile> out;
    for (char c : names) {
        ListedFile file;
        file.name = std::string(1, static_cast<char>(std::tolower(c)));
        file.inode = static_cast<ino_t>(c);
        out.push_back(file);
    }
    return out;
}

struct Built {
    std::string listing;  // the letters of the files built
    std::string applied;  // what the page makes of the parts
    std::size_t runs = 0;
    std::string sent;  // files sent whole
};

// `next` built against `previous`, and what the page does with the parts: runs from the files it
// holds, the others as they come.
Built build(const char* previous, const char* next) {
    const auto before = files(previous);
    ListingBuilder builder(before);
    for (const auto& file : files(next)) {
        struct stat info {};
        info.st_ino = file.inode;
        builder.add(file.name, info);
    }
    Built built;
    for (const auto& file : builder.files()) built.listing += static_cast<char>(file.inode);
    for (const auto& part : builder.parts()) {
        if (part.run) {
            ++built.runs;
            for (std::size_t i = part.from; i < part.to; ++i)
                built.applied += static_cast<char>(before[i].inode);
        } else {
            const char letter = static_cast<char>(builder.files()[part.from].inode);
            built.applied += letter;
            built.sent += letter;
        }
    }
    return built;
}

TEST(ListingParts, RebuildTheNextListingSendingOnlyWhatIsNewOrChanged) {
    struct Case {
        const char* previous;
        const char* next;
        std::size_t runs;
        const char* sent;
    };
    const Case cases[] = {
        {"abcdefgh", "abcdefgh", 1, ""},
        {"abcdefgh", "abCdefgh", 2, "C"},  // changed where it stands
        {"abcdefgh", "xabcdefgh", 1, "x"},
        {"abcdefgh", "abcxdefgyh", 3, "xy"},
        {"abcdefgh", "acdefgh", 2, ""},   // removed
        {"abcdefgh", "bacdefgh", 3, ""},  // files that stayed changed places
        {"abcdefgh", "hgfedcba", 8, ""},
        {"abcd", "ABCD", 0, "ABCD"},
        {"abcd", "", 0, ""},
        {"", "ab", 0, "ab"},
    };
    for (const auto& c : cases) {
        const Built built = build(c.previous, c.next);
        EXPECT_EQ(built.listing, c.next) << c.previous << " -> " << c.next;
        EXPECT_EQ(built.applied, c.next) << c.previous << " -> " << c.next;
        EXPECT_EQ(built.runs, c.runs) << c.previous << " -> " << c.next;
        EXPECT_EQ(built.sent, c.sent) << c.previous << " -> " << c.next;
    }
}

TEST(ListingParts, NamesOfFilesThatStayedAreTakenOver) {
    auto before = files("ab");
    before[0].name = std::string(64, 'a');  // not within a short string's own room
    const char* held = before[0].name.data();
    ListingBuilder builder(std::move(before));
    struct stat info {};
    info.st_ino = 'a';
    EXPECT_TRUE(builder.next_as_before(std::string(64, 'a')));
    builder.add(std::string(64, 'a'), info);
    EXPECT_EQ(builder.files()[0].name.data(), held);
    EXPECT_FALSE(builder.next_as_before("a"));
    EXPECT_TRUE(builder.next_as_before("b"));
    // Without an earlier listing there is nothing to tell it against.
    ListingBuilder first(std::nullopt);
    first.add("a", info);
    EXPECT_TRUE(first.parts().empty());
    EXPECT_FALSE(first.next_as_before("a"));
}

TEST(ListedFiles, AnyDifferenceInTheFileMakesItAnotherVersion) {
    const ListedFile base{"a.replay", 10, 1000, 1, 2, {1, 500}, {1, 600}};
    std::vector<ListedFile> variants(6, base);
    variants[0].size = 11;
    variants[1].mtime_ms = 1001;
    variants[2].device = 9;
    variants[3].inode = 9;
    variants[4].mtime = {1, 501};  // the same millisecond
    variants[5].ctime = {1, 601};
    for (const auto& variant : variants) EXPECT_FALSE(variant.same_version(base));
    EXPECT_TRUE(ListedFile(base).same_version(base));
}

TEST(KeptForPage, KeepsFewItemsAndHandsEachOutOnce) {
    KeptListings kept;
    const auto first = kept.keep("a", files("abc"));
    EXPECT_FALSE(kept.take("a", first + 100));  // another generation
    EXPECT_FALSE(kept.take("b", first));        // another folder
    auto taken = kept.take("a", first);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->size(), 3u);
    EXPECT_FALSE(kept.take("a", first));  // taken once

    // The least recently kept go first, by number and by size.
    std::vector<std::uint64_t> generations;
    for (const char* key : {"1", "2", "3", "4", "5"})
        generations.push_back(kept.keep(key, files("ab")));
    EXPECT_FALSE(kept.take("1", generations[0]));
    EXPECT_TRUE(kept.take("5", generations[4]));
    EXPECT_EQ(kept.total(), 6u);

    const auto too_many = kept.keep("huge", std::vector<ListedFile>(100'001));
    EXPECT_FALSE(kept.take("huge", too_many));
    const auto big = kept.keep("big", std::vector<ListedFile>(99'999));
    EXPECT_LE(kept.total(), 100'000u);
    EXPECT_TRUE(kept.take("big", big));

    // Kept again under the same key: only the newest counts.
    const auto older = kept.keep("x", files("abc"));
    const auto newer = kept.keep("x", files("ab"));
    EXPECT_FALSE(kept.take("x", older));
    EXPECT_EQ(kept.total(), 2u);
    EXPECT_TRUE(kept.take("x", newer));
    kept.keep("y", files("abc"));
    kept.clear();
    EXPECT_EQ(kept.total(), 0u);
}

}  // namespace
}  // namespace zor::services::fs
