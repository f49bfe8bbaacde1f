// Listings kept for the page, and the changes that turn one listing into the next.
#include "services/fs/listing_changes.hpp"

#include <gtest/gtest.h>

#include <set>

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

// What the page does with the changes.
std::string applied(const std::vector<ListedFile>& previous, const ListingChanges& changes) {
    std::set<std::string> removed(changes.removed.begin(), changes.removed.end());
    std::vector<std::string> names;
    for (const auto& file : previous) {
        if (removed.contains(file.name)) continue;
        std::string name = file.name;
        for (const ListedFile* changed : changes.changed)
            if (changed->name == file.name)
                name = std::string(1, static_cast<char>(changed->inode));
        names.push_back(name);
    }
    for (const auto& [index, file] : changes.added)
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(index),
                     std::string(1, static_cast<char>(file->inode)));
    std::string out;
    for (const auto& name : names) out += name;
    return out;
}

TEST(ListingChanges, RebuildTheNextListingOrAreNotOffered) {
    struct Case {
        const char* previous;
        const char* next;
        bool offered;
    };
    const Case cases[] = {
        {"abcdefgh", "abcdefgh", true},
        {"abcdefgh", "abCdefgh", true},   // changed where it stands
        {"abcdefgh", "xabcdefgh", true},  // added at the front
        {"abcdefgh", "abcxdefgyh", true},
        {"abcdefgh", "acdefgh", true},    // removed
        {"abcdefgh", "axcdeFgh", true},   // all three at once
        {"abcdefgh", "bacdefgh", false},  // files that stayed changed places
        {"abcdefgh", "abcdefhg", false},
        {"abcd", "ABCD", false},  // as long as the listing itself
        {"abcd", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        const auto previous = files(c.previous);
        const auto next = files(c.next);
        const auto changes = changes_between(previous, next);
        ASSERT_EQ(changes.has_value(), c.offered) << c.previous << " -> " << c.next;
        if (changes) {
            EXPECT_EQ(applied(previous, *changes), c.next) << c.previous;
        }
    }
}

TEST(ListingChanges, AnyDifferenceInTheFileMakesItChanged) {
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
    kept.drop("x");
    EXPECT_FALSE(kept.take("x", newer));
    kept.keep("y", files("abc"));
    kept.clear();
    EXPECT_EQ(kept.total(), 0u);
}

}  // namespace
}  // namespace zor::services::fs
