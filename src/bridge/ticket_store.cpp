#include "bridge/ticket_store.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace zor::bridge {

std::string random_token() {
    std::array<unsigned char, 16> raw{};
    size_t filled = 0;
    while (filled < raw.size()) {
        ssize_t got = getrandom(raw.data() + filled, raw.size() - filled, 0);
        if (got > 0) filled += static_cast<size_t>(got);
    }
    std::string hex;
    hex.reserve(raw.size() * 2);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char byte : raw) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

TicketStore::~TicketStore() {
    if (expiry_timer_) g_source_remove(expiry_timer_);
}

zor::Result<std::string> TicketStore::put(Bytes bytes, Clock::time_point now) {
    expire(now);
    const std::size_t size = bytes.size();
    if (entries_.size() >= kMaxEntries || size > kMaxBytes - bytes_)
        return zor::fail("too many bytes waiting to cross the bridge: at most " +
                         std::to_string(kMaxEntries) + " transfers and " +
                         std::to_string(kMaxBytes >> 20) + " MiB at once");
    std::string ticket = random_token();
    entries_.emplace(ticket, Entry{std::move(bytes), now});
    bytes_ += size;
    schedule_expiry();
    return ticket;
}

std::optional<Bytes> TicketStore::take(const std::string& ticket, Clock::time_point now) {
    expire(now);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return std::nullopt;
    Bytes bytes = std::move(it->second.bytes);
    entries_.erase(it);
    bytes_ -= bytes.size();
    return bytes;
}

void TicketStore::clear() {
    entries_.clear();
    bytes_ = 0;
}

void TicketStore::expire(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.created > lifetime_) {
            bytes_ -= it->second.bytes.size();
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
            if (!store->entries_.empty()) return G_SOURCE_CONTINUE;
            store->expiry_timer_ = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

gpointer staged_body_realloc(gpointer data, gsize size) {
    if (size > TicketStore::kMaxEntryBytes) return nullptr;
    return g_try_realloc(data, size);
}

}  // namespace zor::bridge
