// Small owning handles for GLib/GObject resources, so no code path unrefs by hand.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <string>
#include <utility>

namespace zor {

// Owns one reference to a GObject-derived instance.
template <class T>
class GObjectHandle {
public:
    GObjectHandle() = default;
    // Takes over a reference the caller already owns (a "transfer full" return value).
    static GObjectHandle adopt(T* object) { return GObjectHandle(object); }
    // Adds a reference of its own (a "transfer none" value).
    static GObjectHandle retain(T* object) {
        // A null object gives an empty handle without any ref call.
        if (object) g_object_ref(object);
        return GObjectHandle(object);
    }

    // Copying adds a reference, so each handle later unrefs only its own.
    GObjectHandle(const GObjectHandle& other) : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GObjectHandle(GObjectHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // Taking the argument by value lets one operator serve copy and move; the old object is
    // unreffed when the parameter is destroyed.
    GObjectHandle& operator=(GObjectHandle other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectHandle() {
        if (object_) g_object_unref(object_);
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // The reference passes to the caller, who must unref it, and the handle becomes empty.
    T* release() { return std::exchange(object_, nullptr); }

private:
    explicit GObjectHandle(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// Generic owner for GLib boxed/plain pointers with a matching free function.
template <class T, void (*Free)(T*)>
class GHandle {
public:
    GHandle() = default;
    // Takes ownership: Free runs on the pointer when the handle is reset or destroyed.
    explicit GHandle(T* pointer) : pointer_(pointer) {}
    GHandle(const GHandle&) = delete;
    GHandle& operator=(const GHandle&) = delete;
    GHandle(GHandle&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    GHandle& operator=(GHandle&& other) noexcept {
        reset(std::exchange(other.pointer_, nullptr));
        return *this;
    }
    ~GHandle() { reset(); }

    void reset(T* pointer = nullptr) {
        if (pointer_) Free(pointer_);
        pointer_ = pointer;
    }
    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    T* release() { return std::exchange(pointer_, nullptr); }
    // For out-parameters such as GError**; the previous value is freed first.
    T** out() {
        reset();
        return &pointer_;
    }

private:
    T* pointer_ = nullptr;
};

namespace detail {
// These adapt g_free and g_strfreev to the typed signature that GHandle's Free parameter requires.
inline void free_chars(char* p) { g_free(p); }
inline void free_strv(char** p) { g_strfreev(p); }
}  // namespace detail

using GErrorHandle = GHandle<GError, g_error_free>;
using GCharHandle = GHandle<char, detail::free_chars>;
using GStrvHandle = GHandle<char*, detail::free_strv>;
using GBytesHandle = GHandle<GBytes, g_bytes_unref>;
using GMainLoopHandle = GHandle<GMainLoop, g_main_loop_unref>;

// Shared, immutable byte buffer moved across the bridge without copying.
class Bytes {
public:
    Bytes() = default;
    static Bytes adopt(GBytes* bytes) { return Bytes(bytes); }
    // GLib duplicates the data here, whereas adopt takes over a GBytes reference the caller
    // already owns.
    static Bytes copy(const void* data, size_t size) { return Bytes(g_bytes_new(data, size)); }
    static Bytes take(std::string&& text) {
        // The string is moved to the heap so that its buffer stays in place; GLib deletes it when
        // the last GBytes reference goes.
        auto* owned = new std::string(std::move(text));
        return Bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); },
                                                owned));
    }

    // Copies share one GBytes by adding a reference; the data itself is never duplicated.
    Bytes(const Bytes& other) : bytes_(other.bytes_ ? g_bytes_ref(other.bytes_) : nullptr) {}
    Bytes(Bytes&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
    Bytes& operator=(Bytes other) noexcept {
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~Bytes() {
        if (bytes_) g_bytes_unref(bytes_);
    }

    GBytes* get() const { return bytes_; }
    // An empty handle reads as size 0 with null data, so view() yields an empty view.
    size_t size() const { return bytes_ ? g_bytes_get_size(bytes_) : 0; }
    const unsigned char* data() const {
        return bytes_ ? static_cast<const unsigned char*>(g_bytes_get_data(bytes_, nullptr)) : nullptr;
    }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(data()), size()};
    }
    // False only for a default-constructed or moved-from Bytes; a Bytes::copy of zero bytes still
    // holds a GBytes and is true.
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    explicit Bytes(GBytes* bytes) : bytes_(bytes) {}
    GBytes* bytes_ = nullptr;
};

inline std::string error_text(const GError* error) {
    // A null error or message gives a fixed text, so callers can format any GError.
    return error && error->message ? std::string(error->message) : std::string("unknown error");
}

}  // namespace zor
