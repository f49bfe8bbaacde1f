// Bytes waiting to cross between page and native side, each under a single-use random ticket.
//
// Three kinds of ticket, none usable as another: an answer's bytes, which the page fetches once;
// a place to stage one body, which the page asks for over the message channel (which checks the
// caller) and then sends its body to; and the staged body, which the page's next message names.
// So the byte channel's addresses carry tickets only: nothing in them lets a page script that sees
// one do more than the ticket, once, already did.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // the process: bounded in number, in bytes (bodies to come and arriving included), and in
    // time.
    static constexpr std::size_t kMaxEntries = 16;
    static constexpr std::size_t kMaxBytes = std::size_t{128} << 20;
    // One staged body; the largest a page has a reason to send is a replay (40 MiB). A power of
    // two, since a memory stream grows to the next one.
    static constexpr std::size_t kMaxEntryBytes = std::size_t{64} << 20;

    // Why a body being read in was refused.
    enum class Refusal { TooLong, OutOfMemory };

    // A body being read in for a put ticket, kept as it arrives, up to the size declared for the
    // ticket (counted against the store's limits since the ticket was given). Destroying it
    // before finish() gives that back.
    class Intake {
      public:
        Intake(Intake&& other) noexcept;
        Intake& operator=(Intake&&) = delete;
        Intake(const Intake&) = delete;
        ~Intake();

        // Keeps the next `size` bytes of the body: a refusal (and nothing kept) once the body
        // would be longer than declared, or when memory cannot be had. Grows to the exact size,
        // so that no more is held than was counted.
        std::optional<Refusal> append(const void* bytes, std::size_t size);
        // The whole body has arrived: answers the ticket the page's next message names it by.
        zor::Result<std::string> finish(Clock::time_point now = Clock::now());

      private:
        friend class TicketStore;
        Intake(TicketStore* store, std::uint64_t generation, std::size_t declared)
            : store_(store), generation_(generation), declared_(declared) {}
        void release();
        TicketStore* store_;
        std::uint64_t generation_;
        std::size_t declared_;
        GCharHandle body_;
        std::size_t size_ = 0;
    };

    // Unclaimed bytes and unused put tickets are dropped after this long, so an abandoned
    // transfer cannot pin memory; a timer on the thread-default main context drops them even if
    // nothing else happens.
    explicit TicketStore(std::chrono::seconds lifetime = std::chrono::seconds(120))
        : lifetime_(lifetime) {}
    ~TicketStore();
    TicketStore(const TicketStore&) = delete;
    TicketStore& operator=(const TicketStore&) = delete;

    // Bytes of a native answer, for the page to fetch once. Refused with a text once full.
    zor::Result<std::string> put_answer(Bytes bytes, Clock::time_point now = Clock::now());
    std::optional<Bytes> take_answer(const std::string& ticket,
                                     Clock::time_point now = Clock::now());

    // A ticket under which the page may send one body of at most `size` bytes, counted against
    // the limits from now on: the body is refused before it is sent, not once it has arrived.
    // Refused with a text when larger than kMaxEntryBytes or when the store cannot hold it.
    zor::Result<std::string> reserve_put(std::size_t size, Clock::time_point now = Clock::now());
    // Uses the put ticket up: its body is read in through the answer. None for an unknown, used
    // or expired ticket.
    std::optional<Intake> begin_put(const std::string& put_ticket,
                                    Clock::time_point now = Clock::now());
    // Hands a staged body out once, to the message that names it.
    std::optional<Bytes> take_staged(const std::string& ticket,
                                     Clock::time_point now = Clock::now());

    // Drops everything, as when the page that staged or awaited it is gone; bodies still being
    // read in are dropped when they end.
    void clear();
    // Tickets held, bodies being read in included.
    std::size_t size() const { return entries_.size() + intakes_; }
    // Bytes counted: those held, and those declared for bodies to come or arriving.
    std::size_t bytes() const { return bytes_ + incoming_; }

    // The refusals of a full store and of a body past kMaxEntryBytes, as texts.
    static std::string full_text();
    static std::string too_large_text();

  private:
    enum class Kind { Answer, Put, Staged };
    struct Entry {
        Kind kind;
        Bytes bytes;
        // What it counts against kMaxBytes: its bytes, or for a put ticket the size declared.
        std::size_t counted;
        Clock::time_point created;
    };

    zor::Result<std::string> add(Kind kind, Bytes bytes, std::size_t counted,
                                 Clock::time_point now);
    std::optional<Entry> take(Kind kind, const std::string& ticket, Clock::time_point now);
    void expire(Clock::time_point now);
    void schedule_expiry();

    std::chrono::seconds lifetime_;
    std::map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    // Bodies being read in, and the sizes declared for them.
    std::size_t intakes_ = 0;
    std::size_t incoming_ = 0;
    // Raised by clear(): a body that began before belongs to a page that is gone.
    std::uint64_t generation_ = 0;
    guint expiry_timer_ = 0;
};

// 128 random bits from the system's strong source, as lowercase hex.
std::string random_token();

}  // namespace zor::bridge
