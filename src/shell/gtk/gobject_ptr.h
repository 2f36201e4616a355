// Ownership of GLib and GObject handles: every handle the backend keeps is held by one of these.
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <memory>
#include <string>

namespace pellwick::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object)
            g_object_unref(object);
    }
};
// A strong reference to a GObject.
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" result).
template <class T> [[nodiscard]] GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}
// Adds a reference of our own; sinks a floating one.
template <class T> [[nodiscard]] GObjectPtr<T> retain(T* object) {
    if (object)
        g_object_ref_sink(object);
    return GObjectPtr<T>(object);
}

struct GFree {
    void operator()(gpointer p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
    void operator()(GError* e) const noexcept {
        if (e)
            g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Collects a GError out-parameter: `call(&error.out())`, then test `error`.
class GErrorSlot {
public:
    GError** out() { return &m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    std::string message() const { return m_error ? m_error->message : ""; }
    const GError* get() const { return m_error; }
    ~GErrorSlot() {
        if (m_error)
            g_error_free(m_error);
    }
    GErrorSlot() = default;
    GErrorSlot(const GErrorSlot&) = delete;
    GErrorSlot& operator=(const GErrorSlot&) = delete;

private:
    GError* m_error = nullptr;
};

struct GVariantUnref {
    void operator()(GVariant* v) const noexcept {
        if (v)
            g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GBytesUnref {
    void operator()(GBytes* b) const noexcept {
        if (b)
            g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

} // namespace pellwick::gtk
