#include "shell/gtk/appearance.hpp"

#include <gtk/gtk.h>

namespace shell::gtk {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

struct Follower {
    bool initial = false;       // GTK's own choice, kept for "no preference"
    bool changed_seen = false;  // a change came before the first read's answer
};

Follower& follower() {
    static Follower f;
    return f;
}

void apply(GVariant* value) {
    // The portal's Read wraps the value in one variant more than its change signal does.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        bool dark = prefers_dark(g_variant_get_uint32(v), follower().initial);
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }
    g_variant_unref(v);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    // No portal, or one without the setting: GTK's own choice stands.
    if (!reply) return;
    if (!follower().changed_seen) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        apply(value);
        g_variant_unref(value);
    }
    g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                GVariant* parameters, gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_str_equal(ns, kNamespace) && g_str_equal(key, kKey)) {
        follower().changed_seen = true;
        apply(value);
    }
    g_variant_unref(value);
}

}  // namespace

bool prefers_dark(guint32 color_scheme, bool fallback) {
    if (color_scheme == 1) return true;
    if (color_scheme == 2) return false;
    return fallback;
}

void follow_desktop_color_scheme(GDBusConnection* bus) {
    if (!bus) return;
    gboolean initial = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &initial,
                 nullptr);
    follower().initial = initial;
    g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath,
                                       kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr,
                                       nullptr);
    // Asked without waiting: the window comes up in GTK's own scheme and turns as soon as the
    // answer is in (a portal that is starting, or hangs, never holds up the start).
    g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, nullptr);
}

}  // namespace shell::gtk
