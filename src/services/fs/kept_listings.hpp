// The listings of folders the page was last given, so that the next scan of a folder need only
// tell the page what changed since.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// A folder's listing, in the order the folder gave it.
struct Listing {
    std::uint64_t generation = 0;
    std::vector<ListedFile> files;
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

class KeptListings {
  public:
    // A page scans one folder, now and then another; kept listings are bounded in number and
    // in files, the least recently used going first.
    static constexpr std::size_t kMaxListings = 4;
    static constexpr std::size_t kMaxFiles = 100'000;

    // Takes out the listing kept under `key` when it is of `generation`: a scan that then fails
    // leaves nothing behind, and its next answer is a whole listing.
    std::optional<Listing> take(const std::string& key, std::uint64_t generation);
    // Keeps `files` under `key` as a new generation and answers that generation. A listing over
    // kMaxFiles is not kept: its next scan is answered whole.
    std::uint64_t keep(const std::string& key, std::vector<ListedFile> files);
    // Drops every listing, as when the page that was given them is gone.
    void clear();
    std::size_t files() const;

  private:
    struct Entry {
        std::string key;
        Listing listing;
    };
    mutable std::mutex lock_;
    std::list<Entry> entries_;  // most recently kept first
    std::size_t files_ = 0;
    std::uint64_t next_generation_ = 1;
};

// The process-wide store of scan_folder, emptied with the page's other resources.
KeptListings& kept_listings();

}  // namespace zor::services::fs
