#include "shell/gtk/application.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>

namespace shell::gtk {

namespace {

using DudoApplication = GApplication;
using DudoApplicationClass = GApplicationClass;

G_DEFINE_TYPE(DudoApplication, dudo_application, G_TYPE_APPLICATION)

void dudo_application_init(DudoApplication*) {}

// A GVariant string must be UTF-8; anything else would be refused with a GLib-CRITICAL and sent
// on as nothing, so an id or token that is not text is left out.
const char* env_text(const char* name) {
    const char* v = g_getenv(name);
    return v && *v && g_utf8_validate(v, -1, nullptr) ? v : nullptr;
}

// In the launch that hands over: what the desktop gave this process goes with the request.
void add_platform_data(GApplication* app, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(dudo_application_parent_class)->add_platform_data(app, builder);
    if (const char* id = env_text("DESKTOP_STARTUP_ID"))
        g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    if (const char* token = env_text("XDG_ACTIVATION_TOKEN"))
        g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(token));
}

const char* lookup(GVariant* platform_data, const char* key) {
    const char* value = nullptr;
    if (!platform_data || !g_variant_lookup(platform_data, key, "&s", &value)) return nullptr;
    return value && *value ? value : nullptr;
}

// In the running instance, before the request's "open" or "activate": windows presented while it
// runs carry the launch's time (X11) or token (Wayland), so the window manager lets them come
// forward instead of treating them as stealing focus.
void before_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(dudo_application_parent_class)->before_emit(app, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    const char* startup_id = lookup(platform_data, "desktop-startup-id");
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display) && startup_id)
        gdk_x11_display_set_startup_notification_id(display, startup_id);
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        const char* token = lookup(platform_data, "activation-token");
        if (!token) token = startup_id;
        if (token) gdk_wayland_display_set_startup_notification_id(display, token);
    }
#endif
}

// The launcher's busy cursor or spinner ends once the request has been handled.
void after_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(dudo_application_parent_class)->after_emit(app, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    const char* startup_id = lookup(platform_data, "desktop-startup-id");
    if (display && startup_id) gdk_display_notify_startup_complete(display, startup_id);
}

void dudo_application_class_init(DudoApplicationClass* klass) {
    klass->add_platform_data = add_platform_data;
    klass->before_emit = before_emit;
    klass->after_emit = after_emit;
}

}  // namespace

GApplication* new_application(const char* id, GApplicationFlags flags) {
    return G_APPLICATION(
        g_object_new(dudo_application_get_type(), "application-id", id, "flags", flags, nullptr));
}

}  // namespace shell::gtk
