#include "services/fs/listing_changes.hpp"

#include <string_view>
#include <unordered_map>

namespace zor::services::fs {
namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool ListedFile::same_version(const ListedFile& other) const {
    return size == other.size && mtime_ms == other.mtime_ms && device == other.device &&
           inode == other.inode && same_time(mtime, other.mtime) && same_time(ctime, other.ctime);
}

std::optional<ListingChanges> changes_between(const std::vector<ListedFile>& previous,
                                              const std::vector<ListedFile>& next) {
    std::unordered_map<std::string_view, std::size_t> before;
    before.reserve(previous.size());
    for (std::size_t i = 0; i < previous.size(); ++i) before.emplace(previous[i].name, i);

    ListingChanges changes;
    std::vector<bool> stayed(previous.size(), false);
    std::optional<std::size_t> last_stayed;
    for (std::size_t j = 0; j < next.size(); ++j) {
        const ListedFile& file = next[j];
        const auto found = before.find(file.name);
        if (found == before.end()) {
            changes.added.emplace_back(j, &file);
            continue;
        }
        // Files that stayed must keep their order, or inserting the new ones cannot rebuild it.
        if (last_stayed && found->second < *last_stayed) return std::nullopt;
        last_stayed = found->second;
        stayed[found->second] = true;
        if (!file.same_version(previous[found->second])) changes.changed.push_back(&file);
    }
    for (std::size_t i = 0; i < previous.size(); ++i)
        if (!stayed[i]) changes.removed.push_back(previous[i].name);
    if (changes.removed.size() + changes.changed.size() + changes.added.size() >= next.size())
        return std::nullopt;
    return changes;
}

KeptListings& kept_listings() {
    static KeptListings listings;
    return listings;
}

}  // namespace zor::services::fs
