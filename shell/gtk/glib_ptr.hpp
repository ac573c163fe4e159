// Owning handles for GLib-style objects, so backend code never unrefs by hand.
#pragma once

#include <glib-object.h>

#include <memory>

namespace shell::gtk {

template <class T, auto Release>
struct Releaser {
    void operator()(T* p) const {
        if (p) Release(p);
    }
};

template <class T, auto Release>
using Handle = std::unique_ptr<T, Releaser<T, Release>>;

// Any GObject (widgets are owned by their parents instead).
inline void unref_object(gpointer p) {
    g_object_unref(p);
}
template <class T>
using GObjectPtr = Handle<T, unref_object>;

using GErrorPtr = Handle<GError, g_error_free>;
using GCharPtr = Handle<char, g_free>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;

// Takes over a reference the caller was given (a "transfer full" result).
template <class T>
GObjectPtr<T> adopt(T* p) {
    return GObjectPtr<T>(p);
}

}  // namespace shell::gtk
