// A folder's listing as scan_folder gives it, told against the listing the page already holds:
// runs of files that stayed as they were, and the files that are new or changed.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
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

// A part of the next listing: a run of files of the previous listing that stayed as they were
// (pieces from..to-1 of it), or one file that is new or changed.
struct ListingPart {
    std::size_t from = 0;
    std::size_t to = 0;
    const ListedFile* file = nullptr;  // none for a run
};

// `next` (without duplicate names) in parts against `previous`, in order: joined, the runs'
// files and the others give `next` exactly.
std::vector<ListingPart> parts_against(const std::vector<ListedFile>& previous,
                                       const std::vector<ListedFile>& next);

inline std::size_t files_in(const std::vector<ListedFile>& files) {
    return files.size();
}

// The listings the page was last given, a few folders and at most 100 000 files in all.
using KeptListings = KeptForPage<std::vector<ListedFile>, files_in, 4, 100'000>;

// The process-wide store of scan_folder, emptied with the page's other resources.
KeptListings& kept_listings();

}  // namespace zor::services::fs
