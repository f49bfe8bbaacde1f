// A folder's listing as scan_folder gives it, and what turns one listing into the next: once the
// page holds a listing, the next scan of the folder tells it only what changed since.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/fs/kept_for_page.hpp"

namespace zor::services::fs {

// One file of a listing: what the page is told, and what else tells one version of the file
// from another (a rewrite that keeps the size and, within their granularity, the times still
// changes the change time; a replacement under the same name changes the inode).
struct ListedFile {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    dev_t device = 0;
    ino_t inode = 0;
    timespec mtime{};
    timespec ctime{};

    bool same_version(const ListedFile& other) const;
};

// What turns the previous listing into the next one. Applied in this order to the previous
// files, it gives the next files exactly: drop the removed names, replace the changed files where
// they stand, then insert each added file at its index, in the order given (rising indices).
struct ListingChanges {
    std::vector<std::string> removed;
    std::vector<const ListedFile*> changed;
    std::vector<std::pair<std::size_t, const ListedFile*>> added;
};

// The changes from `previous` to `next` (both without duplicate names), or none when they cannot
// be told that way (files that stayed have changed places) or would not be shorter than `next`.
std::optional<ListingChanges> changes_between(const std::vector<ListedFile>& previous,
                                              const std::vector<ListedFile>& next);

inline std::size_t files_in(const std::vector<ListedFile>& files) {
    return files.size();
}

// The listings the page was last given, a few folders and at most 100 000 files in all.
using KeptListings = KeptForPage<std::vector<ListedFile>, files_in, 4, 100'000>;

// The process-wide store of scan_folder, emptied with the page's other resources.
KeptListings& kept_listings();

}  // namespace zor::services::fs
