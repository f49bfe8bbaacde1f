/*
 * Turns stat results into ListedFile records and, when a previous listing is given, splits the new
 * one into runs of unchanged earlier files and single new or changed entries. add follows the
 * previous listing with a cursor and falls back to a by-name map, built once at the first name out
 * of step. A matching file takes its earlier name string by move, so its map entry is erased
 * before that string is emptied. kept_listings returns one store for the whole process.
 */
#include "services/fs/listing_changes.hpp"

#include <string_view>
#include <unordered_map>

namespace zor::services::fs {
namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Equal only when every field but the name matches: size and millisecond mtime as the page sees
// them, plus device, inode and both full-precision times.
bool ListedFile::same_version(const ListedFile& other) const {
    return size == other.size && mtime_ms == other.mtime_ms && device == other.device &&
           inode == other.inode && same_time(mtime, other.mtime) && same_time(ctime, other.ctime);
}

std::int64_t milliseconds(const struct timespec& time) {
    // Truncates below the millisecond: tv_sec 2 and tv_nsec 1 999 999 give 2000 + 1 = 2001.
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

ListingBuilder::ListingBuilder(std::optional<std::vector<ListedFile>> previous)
    : against_(previous.has_value()) {
    if (!previous) return;
    previous_ = std::move(*previous);
    files_.reserve(previous_.size());
}

bool ListingBuilder::next_as_before(std::string_view name) const {
    return cursor_ < previous_.size() && previous_[cursor_].name == name;
}

// Tries the cursor first; the map skips names already taken (cleared to empty), so a taken file is
// never matched twice, and an unknown name gives nullopt.
std::optional<std::size_t> ListingBuilder::previous_index(std::string_view name) {
    if (next_as_before(name)) return cursor_;
    if (!indexed_) {
        indexed_ = true;
        by_name_.reserve(previous_.size());
        for (std::size_t i = 0; i < previous_.size(); ++i)
            if (!previous_[i].name.empty()) by_name_.emplace(previous_[i].name, i);
    }
    const auto found = by_name_.find(name);
    if (found == by_name_.end()) return std::nullopt;
    return found->second;
}

void ListingBuilder::add(std::string_view name, const struct stat& info) {
    ListedFile file{{},
                    static_cast<std::uint64_t>(info.st_size),
                    milliseconds(info.st_mtim),
                    info.st_dev,
                    info.st_ino,
                    info.st_mtim,
                    info.st_ctim};
    const auto index = previous_.empty() ? std::nullopt : previous_index(name);
    // The cursor moves past a found file even if it changed. With previous a, b, c and new a, x,
    // b: a sets the cursor to 1, x misses in the map and leaves it there, and b is found at the
    // cursor.
    if (index) cursor_ = *index + 1;
    if (index && file.same_version(previous_[*index])) {
        // Taken over, not copied; out of the index first, whose key is a view of it.
        if (indexed_) by_name_.erase(name);
        const std::size_t i = *index;
        file.name = std::move(previous_[i].name);
        previous_[i].name.clear();  // taken: no name of the folder can equal it any more
        // A file whose previous index directly follows the last run extends it: indices 3 then 4
        // give one run {3, 5}.
        if (!parts_.empty() && parts_.back().run && parts_.back().to == i)
            ++parts_.back().to;
        else
            parts_.push_back({i, i + 1, true});
    } else {
        file.name = std::string(name);
        // For a new or changed file, `from` is its index in files_ rather than in the previous
        // listing; with no previous listing, parts stay empty.
        if (against_) parts_.push_back({files_.size(), 0, false});
    }
    files_.push_back(std::move(file));
}

KeptListings& kept_listings() {
    static KeptListings listings;
    return listings;
}

}  // namespace zor::services::fs
