/*
 * Turns the page's secret_load, secret_store and secret_clear requests into Keyring calls, and
 * turns their answers into JSON replies. Each operation reads the prompt flag through may_prompt.
 * It then hands Keyring a callback that captures this object. That callback either rejects with
 * the keyring's error text or maps the KeyringAnswer through answer. register_secret_operations
 * binds the three names, under the secret service of an OperationTable, to a SecretOperations held
 * by reference, so that object must stay alive while any keyring call is pending. The warned_ flag
 * is the only state the three operations share.
 */
#include "services/secret/secret_operations.hpp"

#include <cstdio>

namespace zor::secret {

namespace {

// Only an explicit false keeps the keyring from asking the user to unlock it.
bool may_prompt(const Json& args) {
    // Non-object arguments, and objects without prompt, give end(), which counts as permission to
    // prompt. For example, {} or null may prompt, while {"prompt": false} does not.
    const auto prompt = args.is_object() ? args.find("prompt") : args.end();
    return prompt == args.end() || *prompt != false;
}

}  // namespace

SecretOperations::SecretOperations(Keyring keyring, Warn warn)
    : keyring_(std::move(keyring)), warn_(std::move(warn)) {}

// done_status is the word a Done answer reports, so one mapping serves load ("found"), store
// ("stored") and clear ("cleared"). Unavailable breaks out of the switch into the warning code
// below.
Json SecretOperations::answer(const KeyringAnswer& answer, const char* done_status) {
    switch (answer.status) {
        case KeyringAnswer::Status::Found:
            // A Found answer without a secret is reported as an empty string rather than as a
            // failure.
            return Json{{"status", "found"}, {"secret", answer.secret.value_or("")}};
        case KeyringAnswer::Status::Absent:
            return Json{{"status", "absent"}};
        case KeyringAnswer::Status::Done:
            return Json{{"status", done_status}};
        case KeyringAnswer::Status::Locked:
            return Json{{"status", "locked"}};
        case KeyringAnswer::Status::Unavailable:
            break;
    }
    // The flag is set only when a warning is actually sent, so each object warns at most once.
    // Later Unavailable answers still return their reason.
    if (!warned_ && warn_) {
        warned_ = true;
        warn_("warning: no keyring is available (" + answer.reason +
              "); the session's tokens are kept unencrypted in local storage");
    }
    return Json{{"status", "unavailable"}, {"reason", answer.reason}};
}

void SecretOperations::load(const OperationInput& input, OperationDone done) {
    keyring_.load(may_prompt(input.args),
                  [this, done = std::move(done)](zor::Result<KeyringAnswer> result) {
                      // A failed Result becomes a rejection carrying the keyring's error text.
                      // Only a successful Result is mapped through answer.
                      if (!result) return done(zor::fail(result.error()));
                      done(OperationOutput{answer(*result, "found"), std::nullopt});
                  });
}

void SecretOperations::store(const OperationInput& input, OperationDone done) {
    const Json& args = input.args;
    auto secret = args.is_object() ? args.find("secret") : args.end();
    // Checks run before the keyring is touched, in this order: an object with a string secret, a
    // non-empty secret, then at most kMaxSecretBytes. For example, a 65537-byte text fails the
    // last check, since 64 * 1024 is 65536.
    if (!args.is_object() || secret == args.end() || !secret->is_string())
        return done(zor::fail("secret_store: secret must be a string"));
    std::string text = secret->get<std::string>();
    if (text.empty()) return done(zor::fail("secret_store: secret must not be empty"));
    if (text.size() > kMaxSecretBytes)
        return done(zor::fail("secret_store: secret is larger than " +
                              std::to_string(kMaxSecretBytes) + " bytes"));
    // The validated text is moved into the keyring call, so this function keeps no copy of the
    // secret.
    keyring_.store(std::move(text), may_prompt(args),
                   [this, done = std::move(done)](zor::Result<KeyringAnswer> result) {
                       if (!result) return done(zor::fail(result.error()));
                       done(OperationOutput{answer(*result, "stored"), std::nullopt});
                   });
}

void SecretOperations::clear(const OperationInput& input, OperationDone done) {
    keyring_.clear(may_prompt(input.args),
                   [this, done = std::move(done)](zor::Result<KeyringAnswer> result) {
                       if (!result) return done(zor::fail(result.error()));
                       done(OperationOutput{answer(*result, "cleared"), std::nullopt});
                   });
}

// Each call returns a fresh writer; the once-only limit comes from SecretOperations::answer.
SecretOperations::Warn stderr_warning() {
    return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

// Each lambda captures operations by reference, so it must outlive the table and every keyring
// callback still pending.
void register_secret_operations(OperationTable& table, SecretOperations& operations) {
    table.add("secret", "secret_load", [&operations](OperationInput input, OperationDone done) {
        operations.load(input, std::move(done));
    });
    table.add("secret", "secret_store", [&operations](OperationInput input, OperationDone done) {
        operations.store(input, std::move(done));
    });
    table.add("secret", "secret_clear", [&operations](OperationInput input, OperationDone done) {
        operations.clear(input, std::move(done));
    });
}

}  // namespace zor::secret
