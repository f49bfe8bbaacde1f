// The application's one item in the desktop's Secret Service: read, store and clear it, on the
// GLib main loop, each call bounded in time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace zor::secret {

// What a keyring call came to. Anything else (a malformed reply, a stalled operation) is an error
// text for the caller.
struct KeyringAnswer {
    enum class Status {
        Found,        // load: the item's secret is in `secret`
        Absent,       // load: there is no item
        Done,         // store or clear went through
        Locked,       // the keyring is locked and was not unlocked (the user refused)
        Unavailable,  // no Secret Service could be reached; `reason` says why
    };
    Status status;
    std::optional<std::string> secret;
    std::string reason;
};

struct KeyringOptions {
    // Reaching the service, D-Bus activation included: a bus whose activation stalls must not
    // keep the window on "Loading…".
    unsigned connect_timeout_ms = 5000;
    // The call itself, which may wait for the user at an unlock prompt.
    unsigned call_timeout_ms = 120000;
};

// Called exactly once, on the main context. An error's text reaches the page as a rejection.
using KeyringDone = std::function<void(zor::Result<KeyringAnswer>)>;

class Keyring {
  public:
    explicit Keyring(KeyringOptions options = {}) : options_(options) {}

    // The schema and its attributes are fixed here; nothing of the page chooses the item. A
    // locked keyring may ask the user to unlock it; with `prompt` false, each call answers Locked
    // at once instead. A clear answers Locked while a locked item stays behind.
    void load(bool prompt, KeyringDone done) const;
    void store(std::string secret, bool prompt, KeyringDone done) const;
    void clear(bool prompt, KeyringDone done) const;

  private:
    KeyringOptions options_;
};

// The schema's name: the application's identifier.
inline constexpr const char* kSchemaName = "com.zadivezodadodor.app";
inline constexpr const char* kItemAttribute = "item";
inline constexpr const char* kItemValue = "session";
inline constexpr const char* kItemLabel = "Orvane - AutoUploader session";

}  // namespace zor::secret
