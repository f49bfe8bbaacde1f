/*
 * Loads, stores and clears one Secret Service item through libsecret, always asynchronously. Each
 * request becomes a heap Call whose ownership passes from one GIO callback to the next by release
 * and re-adoption. First the shared service is fetched with an open session; then the call's kind
 * and prompt flag choose a search, a store or a default-collection lookup. A timer bounds each of
 * the two stages. When it fires, the caller is answered at once and the cancellable is cancelled,
 * and the later completion only frees the Call.
 */
#include "services/secret/keyring.hpp"

#include <gio/gio.h>

#include <cstring>
#include <memory>

#include "services/secret/secret_handles.hpp"

namespace zor::secret {
namespace {

// Built once for the process. Its single string attribute, always set to the same value, makes
// every load, store and clear address the same item.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema built{};
        built.name = kSchemaName;
        built.flags = SECRET_SCHEMA_NONE;
        built.attributes[0] = {kItemAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return &value;
}

HashTableHandle item_attributes() {
    // No destroy functions are given: the table only points at the two constant strings and frees
    // neither.
    HashTableHandle attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kItemAttribute),
                        const_cast<char*>(kItemValue));
    return attributes;
}

// Example: 5000 gives "5 s" and 2500 gives "2500 ms".
std::string duration_text(unsigned milliseconds) {
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                    : std::to_string(milliseconds) + " ms";
}

enum class Kind { Load, Store, Clear };

// One call in flight: owned by the pending GIO callback, freed when it completes.
struct Call {
    Kind kind;
    std::string secret;
    // When false, a locked keyring is reported as Locked instead of the user being asked to unlock
    // it.
    bool prompt = true;
    KeyringOptions options;
    KeyringDone done;
    GObjectHandle<GCancellable> cancellable =
        GObjectHandle<GCancellable>::adopt(g_cancellable_new());
    GObjectHandle<SecretService> service;
    // Started for the connect stage in begin and again for the keyring call in on_service; finish
    // stops it.
    TimeoutSource timer;
    // Tells on_timeout which of the two limits ran out, and so which message to give.
    bool connected = false;
    // Once set, a later failure is reported as the timeout and not as the cancellation that the
    // timeout caused.
    bool timed_out = false;

    // The copy of the secret does not outlive the call in freed memory.
    ~Call() { explicit_bzero(secret.data(), secret.size()); }
};

using CallPtr = std::unique_ptr<Call>;

KeyringAnswer unavailable(std::string reason) {
    return {KeyringAnswer::Status::Unavailable, std::nullopt, std::move(reason)};
}

// Answers the caller once; a call already answered by its timeout only ends.
void answer(Call& call, zor::Result<KeyringAnswer> result) {
    // done is emptied before it runs, so a second answer, such as the completion after a timeout,
    // finds it empty and does nothing.
    if (!call.done) return;
    KeyringDone done = std::move(call.done);
    call.done = nullptr;
    done(std::move(result));
}

void finish(CallPtr call, zor::Result<KeyringAnswer> result) {
    // Stopping the timer first keeps on_timeout from running on a Call that is about to be freed.
    call->timer.stop();
    answer(*call, std::move(result));
}

gboolean on_timeout(gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->timed_out = true;
    // Answered now: not every stage of reaching a bus heeds the cancellation at once (a bus that
    // never completes the handshake keeps it waiting). The pending GIO call still owns `call`.
    if (!call->connected) {
        answer(*call, unavailable("no Secret Service answered within " +
                                  duration_text(call->options.connect_timeout_ms)));
    } else {
        const char* what = call->kind == Kind::Load    ? "secret_load"
                           : call->kind == Kind::Store ? "secret_store"
                                                       : "secret_clear";
        answer(*call, zor::fail(std::string(what) + ": the keyring did not answer within " +
                                duration_text(call->options.call_timeout_ms)));
    }
    g_cancellable_cancel(call->cancellable.get());
    // The source does not repeat; a later stage starts the timer afresh.
    return G_SOURCE_REMOVE;
}

bool is_locked(const GError* error) {
    return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
}

// The service went away between calls, or was never there after all.
bool is_gone(const GError* error) {
    // Any of these D-Bus errors is answered as Unavailable rather than as a plain failure.
    return error->domain == G_DBUS_ERROR &&
           (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
            error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
            error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_NO_REPLY ||
            error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
            error->code == G_DBUS_ERROR_UNKNOWN_METHOD);
}

// Completes a call whose Secret Service request failed.
void finish_failed(CallPtr call, const GError* error, const char* what) {
    // The checks run in this order: Locked first, even after a timeout, then the timeout message,
    // then Unavailable, and otherwise a failure naming the operation.
    if (is_locked(error))
        return finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Locked, {}, {}});
    if (call->timed_out) {
        // Worked out before `call` is handed on: argument order is unspecified.
        std::string message = std::string(what) + ": the keyring did not answer within " +
                              duration_text(call->options.call_timeout_ms);
        return finish(std::move(call), zor::fail(std::move(message)));
    }
    if (is_gone(error)) return finish(std::move(call), unavailable(error_text(error)));
    finish(std::move(call), zor::fail(std::string(what) + ": " + error_text(error)));
}

void on_searched(GObject*, GAsyncResult* result, gpointer data) {
    CallPtr call(static_cast<Call*>(data));
    GErrorHandle error;
    ObjectListHandle items(secret_service_search_finish(call->service.get(), result, error.out()));
    if (error) return finish_failed(std::move(call), error.get(), "secret_load");
    // No list and no error means that no item matches, which is reported as Absent.
    if (!items)
        return finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Absent, {}, {}});

    // One item by construction (stores replace it); take the first that is unlocked.
    for (GList* at = items.get(); at; at = at->next) {
        auto* item = SECRET_ITEM(at->data);
        if (secret_item_get_locked(item)) continue;
        // An item whose secret was not loaded gives no value and is skipped.
        SecretValueHandle value(secret_item_get_secret(item));
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // The secret is copied by its length, so embedded NUL bytes survive.
        return finish(std::move(call),
                      KeyringAnswer{KeyringAnswer::Status::Found, std::string(bytes, length), {}});
    }
    // Only locked items: the keyring stayed locked.
    finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Locked, {}, {}});
}

void on_cleared(GObject*, GAsyncResult* result, gpointer data);
void on_stored(GObject*, GAsyncResult* result, gpointer data);

void store_item(CallPtr call) {
    SecretValueHandle value(secret_value_new(
        call->secret.data(), static_cast<gssize>(call->secret.size()), "text/plain"));
    // Service and cancellable are read into locals because call.release() appears in the same
    // argument list, and the order in which arguments are evaluated is unspecified.
    SecretService* service = call->service.get();
    GCancellable* cancellable = call->cancellable.get();
    HashTableHandle attributes = item_attributes();
    secret_service_store(service, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, kItemLabel,
                         value.get(), cancellable, on_stored, call.release());
}

// Without a prompt: a locked default collection is an answer, not a question for the user.
void on_default_collection(GObject*, GAsyncResult* result, gpointer data) {
    CallPtr call(static_cast<Call*>(data));
    GErrorHandle error;
    auto collection = GObjectHandle<SecretCollection>::adopt(
        secret_collection_for_alias_finish(result, error.out()));
    if (error) return finish_failed(std::move(call), error.get(), "secret_store");
    // A null collection without an error goes on to the store, and so does an unlocked one.
    if (collection && secret_collection_get_locked(collection.get()))
        return finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Locked, {}, {}});
    store_item(std::move(call));
}

// The service removes unlocked items only and calls a locked one "nothing to remove": every
// item must be unlocked first, or the session would stay behind a sign-out that claimed success.
void on_clear_searched(GObject*, GAsyncResult* result, gpointer data) {
    CallPtr call(static_cast<Call*>(data));
    GErrorHandle error;
    ObjectListHandle items(secret_service_search_finish(call->service.get(), result, error.out()));
    if (error) return finish_failed(std::move(call), error.get(), "secret_clear");
    // With no matching item there is nothing to remove, so the answer is Done.
    if (!items) return finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Done, {}, {}});
    // Even after an unlock was requested, an item that is still locked answers Locked rather than
    // letting the clear skip it.
    for (GList* at = items.get(); at; at = at->next)
        if (secret_item_get_locked(SECRET_ITEM(at->data)))
            return finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Locked, {}, {}});
    SecretService* service = call->service.get();
    GCancellable* cancellable = call->cancellable.get();
    HashTableHandle attributes = item_attributes();
    secret_service_clear(service, schema(), attributes.get(), cancellable, on_cleared,
                         call.release());
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
    CallPtr call(static_cast<Call*>(data));
    GErrorHandle error;
    if (!secret_service_store_finish(call->service.get(), result, error.out()))
        return finish_failed(std::move(call), error.get(), "secret_store");
    finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Done, {}, {}});
}

void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
    CallPtr call(static_cast<Call*>(data));
    GErrorHandle error;
    // FALSE without an error: there was nothing to remove, which is what was asked.
    if (!secret_service_clear_finish(call->service.get(), result, error.out()) && error)
        return finish_failed(std::move(call), error.get(), "secret_clear");
    finish(std::move(call), KeyringAnswer{KeyringAnswer::Status::Done, {}, {}});
}

void on_service(GObject*, GAsyncResult* result, gpointer data) {
    CallPtr call(static_cast<Call*>(data));
    GErrorHandle error;
    // On failure the handle is left empty, which is what the next check tests.
    call->service =
        GObjectHandle<SecretService>::adopt(secret_service_get_finish(result, error.out()));
    if (!call->service) {
        std::string reason = call->timed_out ? "no Secret Service answered within " +
                                                   duration_text(call->options.connect_timeout_ms)
                                             : error_text(error.get());
        return finish(std::move(call), unavailable(std::move(reason)));
    }

    // From here on, a timeout is reported as a keyring call that did not answer, limited by
    // call_timeout_ms.
    call->connected = true;
    call->timer.start(call->options.call_timeout_ms, on_timeout, call.get());
    SecretService* service = call->service.get();
    GCancellable* cancellable = call->cancellable.get();
    HashTableHandle attributes = item_attributes();
    switch (call->kind) {
        case Kind::Load: {
            // Secrets are loaded with the search; the unlock flag, which may prompt the user, is
            // added only when prompt is set.
            const auto flags = static_cast<SecretSearchFlags>(
                SECRET_SEARCH_LOAD_SECRETS | (call->prompt ? SECRET_SEARCH_UNLOCK : 0));
            secret_service_search(service, schema(), attributes.get(), flags, cancellable,
                                  on_searched, call.release());
            break;
        }
        case Kind::Store:
            // With prompt, the store goes ahead and libsecret may prompt; without it, the default
            // collection is first checked for a lock.
            if (call->prompt) return store_item(std::move(call));
            secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                        cancellable, on_default_collection, call.release());
            break;
        case Kind::Clear: {
            const auto flags = static_cast<SecretSearchFlags>(
                SECRET_SEARCH_ALL | (call->prompt ? SECRET_SEARCH_UNLOCK : 0));
            secret_service_search(service, schema(), attributes.get(), flags, cancellable,
                                  on_clear_searched, call.release());
            break;
        }
    }
}

void begin(Kind kind, std::string secret, bool prompt, const KeyringOptions& options,
           KeyringDone done) {
    // The connect timer starts before the service is requested, so a bus that never replies still
    // ends with an answer.
    auto call = std::make_unique<Call>();
    call->kind = kind;
    call->secret = std::move(secret);
    call->prompt = prompt;
    call->options = options;
    call->done = std::move(done);
    call->timer.start(options.connect_timeout_ms, on_timeout, call.get());
    GCancellable* cancellable = call->cancellable.get();
    // The shared service object, with an encrypted session for moving the secret over the bus.
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, on_service, call.release());
}

}  // namespace

// Load and clear carry an empty secret; only store passes one, which Call wipes when it is freed.
void Keyring::load(bool prompt, KeyringDone done) const {
    begin(Kind::Load, {}, prompt, options_, std::move(done));
}

void Keyring::store(std::string secret, bool prompt, KeyringDone done) const {
    begin(Kind::Store, std::move(secret), prompt, options_, std::move(done));
}

void Keyring::clear(bool prompt, KeyringDone done) const {
    begin(Kind::Clear, {}, prompt, options_, std::move(done));
}

}  // namespace zor::secret
