// The status item follows what the session offers: a StatusNotifierItem while a watcher with a
// registered host is on the session bus (registered again whenever the watcher's name gets a new
// owner), an XEmbed tray icon otherwise (X11 only). When neither can show it, the program says so
// once and lets the program keep its promise another way.
#include "shell/gtk/tray.hpp"

#include <cstdio>

// Last: Xlib's macros (None, Status, …) would clash with the shell's names.
#include <gdk/gdkx.h>

namespace shell::gtk {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long a tray may take to embed the XEmbed icon before it counts as missing.
constexpr guint kEmbedWaitMs = 3000;

bool g_no_host_said = false;

class Tray final : public status::StatusItem, public std::enable_shared_from_this<Tray> {
  public:
    Tray(const AppHandle& app, status::ItemSpec spec, GDBusConnection* bus)
        : app_(app),
          spec_(std::move(spec)),
          bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {
        target_ = new_menu_target(spec_.class_name, spec_.methods, app_);
    }

    // Watching starts after construction; its first answer decides the protocol. Until then
    // nothing is shown, which costs start-up nothing.
    void start() {
        if (!bus_) {
            watcher_known_ = true;
            return update();
        }
        watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_appeared, on_vanished, this, nullptr);
        host_signal_ = g_dbus_connection_signal_subscribe(
            bus_, nullptr, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            on_watcher_signal, this, nullptr);
    }

    ~Tray() override {
        if (embed_check_) g_source_remove(embed_check_);
        if (watch_) g_bus_unwatch_name(watch_);
        if (host_signal_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
        if (cancel_) g_cancellable_cancel(cancel_.get());
        sni_.reset();
        xembed_.reset();
        if (bus_) g_object_unref(bus_);
    }

    void set_visible(bool visible) override {
        visible_ = visible;
        update();
    }
    bool visible() const override { return visible_; }
    // The XEmbed menu is built when it opens; only the exported dbusmenu layout is kept.
    void menu_changed() override {
        if (sni_) sni_menu_changed(*sni_);
    }

  private:
    static void on_appeared(GDBusConnection*, const char*, const char* owner, gpointer self) {
        auto* t = static_cast<Tray*>(self);
        t->watcher_owner_ = owner;
        t->ask_for_host();
    }
    static void on_vanished(GDBusConnection*, const char*, gpointer self) {
        auto* t = static_cast<Tray*>(self);
        t->watcher_owner_.clear();
        t->has_host_ = false;
        t->watcher_known_ = true;
        t->update();
    }
    static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*,
                                  const char* signal, GVariant*, gpointer self) {
        auto* t = static_cast<Tray*>(self);
        if (g_str_equal(signal, "StatusNotifierHostRegistered") ||
            g_str_equal(signal, "StatusNotifierHostUnregistered"))
            t->ask_for_host();
    }

    void ask_for_host() {
        if (cancel_) g_cancellable_cancel(cancel_.get());
        cancel_ = adopt(g_cancellable_new());
        g_dbus_connection_call(bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                               "Get",
                               g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel_.get(),
                               on_host_answer, new std::weak_ptr<Tray>(weak_from_this()));
    }

    static void on_host_answer(GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::weak_ptr<Tray>> weak(static_cast<std::weak_ptr<Tray>*>(data));
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
        bool cancelled = e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (e) g_error_free(e);
        auto t = weak->lock();
        if (!t || cancelled) {
            if (reply) g_variant_unref(reply);
            return;
        }
        bool host = false;
        if (reply) {
            GVariant* v = nullptr;
            g_variant_get(reply, "(v)", &v);
            host = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
            g_variant_unref(v);
            g_variant_unref(reply);
        }
        const bool new_owner = t->watcher_owner_ != t->registered_owner_;
        t->has_host_ = host;
        t->watcher_known_ = true;
        t->update();
        // A restarted watcher knows nothing of items registered with its predecessor.
        if (t->sni_ && new_owner) reregister_sni_item(*t->sni_);
        if (t->sni_) t->registered_owner_ = t->watcher_owner_;
    }

    void update() {
        if (!watcher_known_) return;
        const bool sni = visible_ && bus_ && !watcher_owner_.empty() && has_host_;
        const bool x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
        const bool xembed = visible_ && !sni && x11;
        if (!sni && sni_) sni_.reset();
        if (!xembed && xembed_) xembed_.reset();
        if (sni && !sni_) {
            sni_ = make_sni_item(bus_, target_.get(), spec_);
            registered_owner_ = watcher_owner_;
        }
        if (xembed && !xembed_) {
            xembed_ = make_xembed_icon(target_.get(), spec_);
            if (!embed_check_)
                embed_check_ =
                    g_timeout_add_full(G_PRIORITY_DEFAULT, kEmbedWaitMs, on_embed_check,
                                       new std::weak_ptr<Tray>(weak_from_this()), drop_weak);
        }
        if (visible_ && !sni && !x11) no_host();
    }

    static void drop_weak(gpointer data) { delete static_cast<std::weak_ptr<Tray>*>(data); }
    static gboolean on_embed_check(gpointer data) {
        if (auto t = static_cast<std::weak_ptr<Tray>*>(data)->lock()) {
            t->embed_check_ = 0;
            if (t->xembed_ && !xembed_embedded(*t->xembed_)) t->no_host();
        }
        return G_SOURCE_REMOVE;
    }

    void no_host() {
        if (g_no_host_said) return;
        g_no_host_said = true;
        std::fprintf(
            stderr,
            "status item: this desktop shows no tray (no StatusNotifierItem host and no XEmbed "
            "system tray); the status item cannot be shown\n");
        if (spec_.no_host) spec_.no_host(app_);
    }

    AppHandle app_;
    status::ItemSpec spec_;
    GDBusConnection* bus_;
    GObjectPtr<GObject> target_;
    GObjectPtr<GCancellable> cancel_;
    guint watch_ = 0, host_signal_ = 0, embed_check_ = 0;
    bool visible_ = true;
    bool watcher_known_ = false;
    bool has_host_ = false;
    std::string watcher_owner_, registered_owner_;
    SniPtr sni_;
    XembedPtr xembed_;
};

}  // namespace

Result<status::ItemPtr> create_tray(const AppHandle& app, status::ItemSpec spec,
                                    GDBusConnection* bus) {
    auto tray = std::make_shared<Tray>(app, std::move(spec), bus);
    tray->start();
    return tray;
}

}  // namespace shell::gtk
