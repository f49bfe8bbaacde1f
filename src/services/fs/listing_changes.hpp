// A folder's listing as scan_folder gives it, told against the listing the page already holds:
// runs of files that stayed as they were, and the files that are new or changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Whole milliseconds since the Unix epoch, truncated, as file_info gives a file's times.
std::int64_t milliseconds(const struct timespec& time);

// A part of the next listing: a run of files of the previous listing that stayed as they were
// (from..to-1 of it), or one file of the next listing that is new or changed (its index).
struct ListingPart {
    std::size_t from = 0;
    std::size_t to = 0;
    bool run = false;
};

// Builds a folder's listing file by file while telling it against the previous one, if any: a
// file that stayed as it was joins a run of the previous listing and takes its name over from
// it; the others are new. Folders list in the same order from one scan to the next, so the
// previous listing is followed in step and looked up by name only where the two part.
class ListingBuilder {
  public:
    explicit ListingBuilder(std::optional<std::vector<ListedFile>> previous);
    // Whether `name` is the one the previous listing has next: a name listed before, so one
    // that was found valid and with the suffix then.
    bool next_as_before(std::string_view name) const;
    void add(std::string_view name, const struct stat& info);

    std::vector<ListedFile>& files() { return files_; }
    // The files as runs of the previous listing and the others; only when there was one.
    const std::vector<ListingPart>& parts() const { return parts_; }

  private:
    std::optional<std::size_t> previous_index(std::string_view name);

    bool against_;
    std::vector<ListedFile> previous_;
    std::size_t cursor_ = 0;
    // The previous files by name, made at the first name out of step; names taken over are
    // removed first.
    std::unordered_map<std::string_view, std::size_t> by_name_;
    bool indexed_ = false;
    std::vector<ListedFile> files_;
    std::vector<ListingPart> parts_;
};

inline std::size_t files_in(const std::vector<ListedFile>& files) {
    return files.size();
}

// The listings the page was last given, a few folders and at most 100 000 files in all.
using KeptListings = KeptForPage<std::vector<ListedFile>, files_in, 4, 100'000>;

// The process-wide store of scan_folder, emptied with the page's other resources.
KeptListings& kept_listings();

}  // namespace zor::services::fs
