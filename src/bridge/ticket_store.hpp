// Bytes waiting to cross between page and native side, each under a single-use random ticket.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/glib_handles.hpp"

namespace zor::bridge {

class TicketStore {
public:
    using Clock = std::chrono::steady_clock;

    // Unclaimed bytes are dropped after this long, so an abandoned transfer cannot pin memory.
    explicit TicketStore(std::chrono::seconds lifetime = std::chrono::seconds(120))
        : lifetime_(lifetime) {}

    std::string put(Bytes bytes, Clock::time_point now = Clock::now());
    // Hands the bytes out once; the ticket is gone afterwards.
    std::optional<Bytes> take(const std::string& ticket, Clock::time_point now = Clock::now());
    size_t size() const { return entries_.size(); }

private:
    void expire(Clock::time_point now);

    struct Entry {
        Bytes bytes;
        Clock::time_point created;
    };
    std::chrono::seconds lifetime_;
    std::map<std::string, Entry> entries_;
};

// 128 random bits from the system's strong source, as lowercase hex.
std::string random_token();

}  // namespace zor::bridge
