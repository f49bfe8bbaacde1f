#include "bridge/ticket_store.hpp"

#include <sys/random.h>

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

std::string TicketStore::put(Bytes bytes, Clock::time_point now) {
    expire(now);
    std::string ticket = random_token();
    entries_.emplace(ticket, Entry{std::move(bytes), now});
    return ticket;
}

std::optional<Bytes> TicketStore::take(const std::string& ticket, Clock::time_point now) {
    expire(now);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return std::nullopt;
    Bytes bytes = std::move(it->second.bytes);
    entries_.erase(it);
    return bytes;
}

void TicketStore::expire(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.created > lifetime_)
            it = entries_.erase(it);
        else
            ++it;
    }
}

}  // namespace zor::bridge
