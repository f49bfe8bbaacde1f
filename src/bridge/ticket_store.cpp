/*
 * Keeps each entry in a map under a random hex ticket and counts its bytes in bytes_ against the
 * store's limits. Bodies being read in are counted separately in intakes_ and incoming_ until
 * their Intake finishes or is destroyed. Every add and take first drops expired entries, and a
 * GLib timer keeps expiring them while any remain. A put ticket goes through reserve_put, then
 * begin_put, then one append per chunk and finish, which adds the body back as a staged entry.
 * clear raises generation_, so a body that began before it is refused when it finishes.
 */
#include "bridge/ticket_store.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zor::bridge {

std::string random_token() {
    std::array<unsigned char, 16> raw{};
    size_t filled = 0;
    // getrandom may fill fewer bytes than asked or fail outright; the loop retries until all 16
    // bytes are filled.
    while (filled < raw.size()) {
        ssize_t got = getrandom(raw.data() + filled, raw.size() - filled, 0);
        if (got > 0) filled += static_cast<size_t>(got);
    }
    std::string hex;
    hex.reserve(raw.size() * 2);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char byte : raw) {
        // High nibble first, so the byte 0x3c becomes "3c"; 16 bytes give 32 characters.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

TicketStore::~TicketStore() {
    // The timer callback holds a raw this; removing the source here keeps it from running on a
    // destroyed store.
    if (expiry_timer_) g_source_remove(expiry_timer_);
}

std::string TicketStore::full_text() {
    return "too many bytes waiting to cross the bridge: at most " + std::to_string(kMaxEntries) +
           " transfers and " + std::to_string(kMaxBytes >> 20) + " MiB at once";
}

std::string TicketStore::too_large_text() {
    return "staged bytes too large: at most " + std::to_string(kMaxEntryBytes >> 20) + " MiB";
}

zor::Result<std::string> TicketStore::add(Kind kind, Bytes bytes, std::size_t counted,
                                          Clock::time_point now) {
    expire(now);
    // Subtracting from kMaxBytes instead of adding to bytes() keeps the sum from overflowing; with
    // 120 MiB counted, a 9 MiB entry is refused because 9 exceeds 128 - 120.
    if (size() >= kMaxEntries || counted > kMaxBytes - this->bytes()) return zor::fail(full_text());
    std::string ticket = random_token();
    entries_.emplace(ticket, Entry{kind, std::move(bytes), counted, now});
    bytes_ += counted;
    // Starts the expiry timer only if none is running; the timer stops itself once the map is
    // empty.
    schedule_expiry();
    return ticket;
}

std::optional<TicketStore::Entry> TicketStore::take(Kind kind, const std::string& ticket,
                                                    Clock::time_point now) {
    expire(now);
    auto it = entries_.find(ticket);
    // A ticket of another kind is left in place, so a put ticket cannot fetch an answer and an
    // answer ticket cannot name a staged body.
    if (it == entries_.end() || it->second.kind != kind) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    bytes_ -= entry.counted;
    return entry;
}

zor::Result<std::string> TicketStore::put_answer(Bytes bytes, Clock::time_point now) {
    const std::size_t size = bytes.size();
    return add(Kind::Answer, std::move(bytes), size, now);
}

std::optional<Bytes> TicketStore::take_answer(const std::string& ticket, Clock::time_point now) {
    auto entry = take(Kind::Answer, ticket, now);
    if (!entry) return std::nullopt;
    return std::move(entry->bytes);
}

zor::Result<std::string> TicketStore::reserve_put(std::size_t size, Clock::time_point now) {
    if (size > kMaxEntryBytes) return zor::fail(too_large_text());
    // The entry holds an empty buffer, but its counted value is the declared size, so the room is
    // reserved before any body arrives.
    return add(Kind::Put, Bytes::copy("", 0), size, now);
}

std::optional<TicketStore::Intake> TicketStore::begin_put(const std::string& put_ticket,
                                                          Clock::time_point now) {
    auto reserved = take(Kind::Put, put_ticket, now);
    if (!reserved) return std::nullopt;
    // The ticket's place and its declared bytes pass to the body being read in.
    ++intakes_;
    incoming_ += reserved->counted;
    // The Intake carries the current generation; finish compares it to detect a clear() in
    // between.
    return Intake(this, generation_, reserved->counted);
}

std::optional<Bytes> TicketStore::take_staged(const std::string& ticket, Clock::time_point now) {
    auto entry = take(Kind::Staged, ticket, now);
    if (!entry) return std::nullopt;
    return std::move(entry->bytes);
}

// Only entries are dropped: intakes_ and incoming_ stay, because each live Intake gives its share
// back in release().
void TicketStore::clear() {
    entries_.clear();
    bytes_ = 0;
    ++generation_;
}

// The moved-from Intake is left with a null store_, so the declared size is given back exactly
// once.
TicketStore::Intake::Intake(Intake&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      generation_(other.generation_),
      declared_(other.declared_),
      body_(std::move(other.body_)),
      size_(std::exchange(other.size_, 0)) {}

TicketStore::Intake::~Intake() {
    release();
}

void TicketStore::Intake::release() {
    if (!store_) return;
    // The whole declared size is given back even when only part arrived; finish counts the
    // received bytes again through add.
    store_->incoming_ -= declared_;
    --store_->intakes_;
    store_ = nullptr;
}

std::optional<TicketStore::Refusal> TicketStore::Intake::append(const void* bytes,
                                                                std::size_t size) {
    // Counted in full since the ticket was given: only a body longer than declared is refused.
    if (!store_ || size > declared_ - size_) return Refusal::TooLong;
    // g_try_realloc to zero bytes returns null, which would read as out of memory, so an empty
    // first chunk stops here.
    if (size == 0) return std::nullopt;
    // Exact growth: large blocks are remapped rather than copied, and nothing is held uncounted.
    char* grown = static_cast<char*>(g_try_realloc(body_.get(), size_ + size));
    // On failure the old block is untouched and still owned by body_, so nothing received so far
    // is lost.
    if (!grown) return Refusal::OutOfMemory;
    // g_try_realloc has already freed or moved the old block, so it is released first and reset
    // does not free it a second time.
    body_.release();
    body_.reset(grown);
    std::memcpy(grown + size_, bytes, size);
    size_ += size;
    return std::nullopt;
}

zor::Result<std::string> TicketStore::Intake::finish(Clock::time_point now) {
    TicketStore* store = store_;
    if (!store) return zor::fail("staged bytes already finished");
    // store_ is copied because release() nulls it; size_ is zeroed so that the moved body is not
    // counted twice.
    const std::size_t size = std::exchange(size_, 0);
    // What was declared and not sent is given back.
    release();
    // When a clear() came between, body_ stays owned here and is freed with the Intake.
    if (generation_ != store->generation_)
        return zor::fail("staged bytes dropped: the page that sent them is gone");
    // g_bytes_new_take adopts the g_malloc'd block without copying; the body counts against the
    // limits again and can be refused if the store filled meanwhile.
    return store->add(Kind::Staged, Bytes::adopt(g_bytes_new_take(body_.release(), size)), size,
                      now);
}

void TicketStore::expire(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // With the default 120 s lifetime, an entry created 121 s ago is erased and its counted
        // bytes are subtracted.
        if (now - it->second.created > lifetime_) {
            bytes_ -= it->second.counted;
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void TicketStore::schedule_expiry() {
    if (expiry_timer_) return;
    // A quarter of the lifetime: nothing outlives it by much more than that.
    const auto period =
        std::max<std::chrono::milliseconds>(lifetime_ / 4, std::chrono::milliseconds(100));
    expiry_timer_ = g_timeout_add(
        static_cast<guint>(period.count()),
        [](gpointer data) -> gboolean {
            auto* store = static_cast<TicketStore*>(data);
            store->expire(Clock::now());
            // While entries remain the timer keeps running; otherwise it zeroes expiry_timer_ so
            // that the next add starts a new one.
            if (!store->entries_.empty()) return G_SOURCE_CONTINUE;
            store->expiry_timer_ = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace zor::bridge
