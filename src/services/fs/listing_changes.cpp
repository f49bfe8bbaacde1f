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

std::vector<ListingPart> parts_against(const std::vector<ListedFile>& previous,
                                       const std::vector<ListedFile>& next) {
    std::unordered_map<std::string_view, std::size_t> before;
    before.reserve(previous.size());
    for (std::size_t i = 0; i < previous.size(); ++i) before.emplace(previous[i].name, i);

    std::vector<ListingPart> parts;
    for (const ListedFile& file : next) {
        const auto found = before.find(file.name);
        if (found == before.end() || !file.same_version(previous[found->second])) {
            parts.push_back({0, 0, &file});
            continue;
        }
        const std::size_t i = found->second;
        if (!parts.empty() && !parts.back().file && parts.back().to == i)
            ++parts.back().to;
        else
            parts.push_back({i, i + 1, nullptr});
    }
    return parts;
}

KeptListings& kept_listings() {
    static KeptListings listings;
    return listings;
}

}  // namespace zor::services::fs
