// What the native side keeps of an answer it gave the page, so that the page's next call about the
// same thing need only carry what changed since: each kept item is named by a generation the page
// quotes back, and handed out once.
#pragma once

#include <cstddef>
#include <cstdint>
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
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            if (it->generation != generation) return std::nullopt;
            Item item = std::move(it->item);
            total_ -= it->size;
            entries_.erase(it);
            return item;
        }
        return std::nullopt;
    }

    // Keeps `item` under `key` as a new generation and answers that generation. An item larger
    // than kMaxTotal is not kept.
    std::uint64_t keep(const std::string& key, Item item) {
        const std::size_t size = Size(item);
        std::lock_guard guard(lock_);
        const std::uint64_t generation = next_generation_++;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            total_ -= it->size;
            entries_.erase(it);
            break;
        }
        if (size > kMaxTotal) return generation;
        while (!entries_.empty() && (entries_.size() >= kMaxItems || total_ + size > kMaxTotal)) {
            total_ -= entries_.back().size;
            entries_.pop_back();
        }
        total_ += size;
        entries_.push_front(Entry{key, generation, size, std::move(item)});
        return generation;
    }

    void drop(const std::string& key) {
        std::lock_guard guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            total_ -= it->size;
            entries_.erase(it);
            return;
        }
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
    mutable std::mutex lock_;
    std::list<Entry> entries_;  // most recently kept first
    std::size_t total_ = 0;
    std::uint64_t next_generation_ = 1;
};

}  // namespace zor::services::fs
