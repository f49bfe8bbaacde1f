// secret_load, secret_store and secret_clear: the application's own session item in the keyring.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/operation.hpp"
#include "services/secret/keyring.hpp"

namespace zor::secret {

// More than a session record ever needs; a larger text is refused before the bus sees it.
inline constexpr std::size_t kMaxSecretBytes = 64 * 1024;

// Answers, as JSON values:
//   secret_load {prompt?} -> {"status":"found","secret":text} | {"status":"absent"}
//   secret_store {secret: text, prompt?} -> {"status":"stored"}
//   secret_clear {prompt?} -> {"status":"cleared"}
// and from each of them {"status":"locked"} or {"status":"unavailable","reason":text}. With
// prompt false, a locked keyring answers locked without asking the user to unlock it.
// A stalled or failing call rejects with a plain text.
class SecretOperations {
  public:
    using Warn = std::function<void(const std::string& line)>;
    // `warn` is told once per process, the first time no Secret Service can be reached.
    SecretOperations(Keyring keyring, Warn warn);

    void load(const OperationInput& input, OperationDone done);
    void store(const OperationInput& input, OperationDone done);
    void clear(const OperationInput& input, OperationDone done);

  private:
    Json answer(const KeyringAnswer& answer, const char* done_status);

    Keyring keyring_;
    Warn warn_;
    bool warned_ = false;
};

// The standard-error line, once per process.
SecretOperations::Warn stderr_warning();

// `operations` must outlive the table.
void register_secret_operations(OperationTable& table, SecretOperations& operations);

}  // namespace zor::secret
