// Owning handles for the libsecret and GLib values the keyring service holds.
#pragma once

#include <libsecret/secret.h>

#include "common/glib_handles.hpp"

namespace zor::secret {

namespace detail {
inline void unref_value(SecretValue* value) {
    secret_value_unref(value);
}
inline void unref_object_list(GList* list) {
    g_list_free_full(list, g_object_unref);
}
}  // namespace detail

// Wipes the secret's memory when released.
using SecretValueHandle = GHandle<SecretValue, detail::unref_value>;
using ObjectListHandle = GHandle<GList, detail::unref_object_list>;
using HashTableHandle = GHandle<GHashTable, g_hash_table_unref>;

// A one-shot timer on the default main context; stopped when replaced or destroyed.
class TimeoutSource {
  public:
    TimeoutSource() = default;
    TimeoutSource(const TimeoutSource&) = delete;
    TimeoutSource& operator=(const TimeoutSource&) = delete;
    ~TimeoutSource() { stop(); }

    void start(guint milliseconds, GSourceFunc fire, gpointer data) {
        stop();
        source_.reset(g_timeout_source_new(milliseconds));
        g_source_set_callback(source_.get(), fire, data, nullptr);
        g_source_attach(source_.get(), nullptr);
    }
    void stop() {
        if (source_) g_source_destroy(source_.get());
        source_.reset();
    }

  private:
    GHandle<GSource, g_source_unref> source_;
};

}  // namespace zor::secret
