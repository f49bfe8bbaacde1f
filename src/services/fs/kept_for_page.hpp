// What the native side keeps of an answer it gave the page, so that the page's next call about the
// same thing need only carry what changed since: each kept item is named by a generation the page
// quotes back, and handed out once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace zor::services::fs {

// Bounded in number and in total size (as `Size` measures an item), the least recently kept
// going first. Thread-safe.
template <class Item, std::size_t (*Size)(const Item&), std::size_t kMaxItems,
          std::size_t kMaxTotal>
class KeptForPage {
  public:
    // Takes out the item kept under `key` when it is of `generation`. A call that then fails
    // leaves nothing behind, and the page's next call starts from nothing.
    std::optional<Item> take(const std::string& key, std::uint64_t generation) {
        std::lock_guard guard(lock_);
        const auto it = find(key);
        if (it == entries_.end() || it->generation != generation) return std::nullopt;
        Item item = std::move(it->item);
        erase(it);
        return item;
    }

    // Keeps `item` under `key` as a new generation and answers that generation. An item larger
    // than kMaxTotal is not kept.
    std::uint64_t keep(const std::string& key, Item item) {
        const std::size_t size = Size(item);
        std::lock_guard guard(lock_);
        const std::uint64_t generation = next_generation_++;
        if (const auto it = find(key); it != entries_.end()) erase(it);
        if (size > kMaxTotal) return generation;
        while (!entries_.empty() && (entries_.size() >= kMaxItems || total_ + size > kMaxTotal))
            erase(std::prev(entries_.end()));
        total_ += size;
        entries_.push_front(Entry{key, generation, size, std::move(item)});
        return generation;
    }

    // Drops everything, as when the page that was answered is gone.
    void clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
        total_ = 0;
    }

    std::size_t total() const {
        std::lock_guard guard(lock_);
        return total_;
    }

  private:
    struct Entry {
        std::string key;
        std::uint64_t generation;
        std::size_t size;
        Item item;
    };
    using Entries = std::list<Entry>;

    // With the lock held.
    typename Entries::iterator find(const std::string& key) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.key == key; });
    }
    void erase(typename Entries::iterator it) {
        total_ -= it->size;
        entries_.erase(it);
    }

    mutable std::mutex lock_;
    Entries entries_;  // most recently kept first
    std::size_t total_ = 0;
    std::uint64_t next_generation_ = 1;
};

}  // namespace zor::services::fs
