// Bytes waiting to cross between page and native side, each under a single-use random ticket.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "common/glib_handles.hpp"
#include "common/result.hpp"

namespace zor::bridge {

class TicketStore {
  public:
    using Clock = std::chrono::steady_clock;

    // A page that stages bodies and never sends them, or never collects answers, must not grow
    // the process: bounded in number, in bytes, and in time.
    static constexpr std::size_t kMaxEntries = 16;
    static constexpr std::size_t kMaxBytes = std::size_t{128} << 20;
    // One staged body; the largest a page has a reason to send is a replay (40 MiB). A power of
    // two, since a memory stream grows to the next one.
    static constexpr std::size_t kMaxEntryBytes = std::size_t{64} << 20;

    // Unclaimed bytes are dropped after this long, so an abandoned transfer cannot pin memory;
    // a timer on the thread-default main context drops them even if nothing else happens.
    explicit TicketStore(std::chrono::seconds lifetime = std::chrono::seconds(120))
        : lifetime_(lifetime) {}
    ~TicketStore();
    TicketStore(const TicketStore&) = delete;
    TicketStore& operator=(const TicketStore&) = delete;

    // Refused with a text once the store is full.
    zor::Result<std::string> put(Bytes bytes, Clock::time_point now = Clock::now());
    // Hands the bytes out once; the ticket is gone afterwards.
    std::optional<Bytes> take(const std::string& ticket, Clock::time_point now = Clock::now());
    // Drops everything, as when the page that staged or awaited it is gone.
    void clear();
    size_t size() const { return entries_.size(); }

  private:
    void expire(Clock::time_point now);
    void schedule_expiry();

    struct Entry {
        Bytes bytes;
        Clock::time_point created;
    };
    std::chrono::seconds lifetime_;
    std::map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    guint expiry_timer_ = 0;
};

// For a GMemoryOutputStream that receives one staged body: growth past kMaxEntryBytes, or
// memory that cannot be had, fails the write with G_IO_ERROR_NO_SPACE instead of aborting.
gpointer staged_body_realloc(gpointer data, gsize size);

// 128 random bits from the system's strong source, as lowercase hex.
std::string random_token();

}  // namespace zor::bridge
