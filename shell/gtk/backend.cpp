#include "shell/gtk/backend.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>

#include "shell/core.hpp"
#include "shell/gtk/about.hpp"
#include "shell/gtk/appearance.hpp"
#include "shell/gtk/application.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/launch.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/menu.hpp"
#include "shell/gtk/page_queue.hpp"
#include "shell/gtk/trace.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/web.hpp"
#include "shell/gtk/window.hpp"

namespace shell::gtk {

namespace {

// The page's picture of the status menu ("#/menubar") shows what its quit key would do instead
// of quitting, so the application menu's quit key goes to the page there.
bool page_keeps_key(WebKitWebView* view, const std::vector<Shortcut>& shortcuts,
                    const GdkEventKey* event) {
    const char* uri = webkit_web_view_get_uri(view);
    const char* hash = uri ? std::strchr(uri, '#') : nullptr;
    // The page reads "#/menubar" and "#menubar" as the same route.
    if (!hash || (std::strcmp(hash, "#/menubar") != 0 && std::strcmp(hash, "#menubar") != 0))
        return false;
    guint key = gdk_keyval_to_lower(event->keyval);
    auto mods = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
    for (auto& sc : shortcuts)
        if (sc.key == key && sc.mods == mods) return sc.action == "quit";
    return false;
}

class GtkBackend final : public shell::Backend {
  public:
    explicit GtkBackend(Launch launch) : launch_(std::move(launch)) {}

    Result<void> create(AppCore& core) override;
    int run(AppCore& core) override;
    bool post(std::function<void()> f) override { return gtk::post(std::move(f)); }
    bool on_main_thread() const override { return gtk::on_main_thread(); }
    bool has_window(std::string_view label) const override;
    Result<void> window_op(std::string_view label, WindowOp op) override;
    Result<Json> window_query(std::string_view label, std::string_view query) override;
    bool deliver(std::string_view label, const Json& message, Delivery delivery) override;
    void set_menu(const Menu& menu) override;
    void show_about(const AboutInfo& info) override;
    void request_exit(int code) override;
    Result<status::ItemPtr> create_status_item(const AppHandle& app,
                                               status::ItemSpec spec) override {
        if (!app_) return std::unexpected("the application is not running");
        return create_tray(app, std::move(spec), g_application_get_dbus_connection(app_.get()));
    }

  private:
    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static void on_open(GApplication*, GFile** files, int n, const char*, gpointer self);

    bool start_windows();
    // Lets the next start become the running instance at once.
    void release_bus_name();
    void install_menu(const Menu& menu);
    WindowView* active_window() const;
    // The first activation (or open) of this process is its launch, not a reopen.
    bool take_launch() { return std::exchange(launch_pending_, false); }
    WindowView* find(std::string_view label) const;
    MenuTarget menu_target();

    Launch launch_;
    AppCore* core_ = nullptr;
    std::vector<WindowConfig> configs_;  // fixed by create(); read from any thread
    // A plain GApplication gives single instance and link hand-over; GtkApplication would also
    // wait on the desktop portal while it starts.
    GObjectPtr<GApplication> app_;
    WebKitWebContext* web_ = nullptr;
    std::vector<std::unique_ptr<WindowView>> windows_;  // main thread only
    Menu menu_source_;                                  // main thread only after create()
    MenuModel menu_;                                    // main thread only
    bool launch_pending_ = true;
    std::atomic<int> exit_code_{0};
    // One per configured window, fixed by create(); read from any thread.
    std::map<std::string, std::unique_ptr<PageQueue>, std::less<>> pages_;
};

Result<void> GtkBackend::create(AppCore& core) {
    // GTK starts in run(): a second launch hands its links over without ever making a window.
    core_ = &core;
    menu_source_ = core.menu;
    for (auto& w : core.ctx.windows)
        if (w.create) configs_.push_back(w);
    for (auto& c : configs_)
        pages_.emplace(c.label,
                       std::make_unique<PageQueue>([this, label = c.label]() -> WebKitWebView* {
                           WindowView* w = find(label);
                           return w ? w->view : nullptr;
                       }));
    return {};
}

int GtkBackend::run(AppCore& core) {
    core_ = &core;
    set_main_thread();
    bool session_bus = prepare_desktop_environment();
    auto flags = G_APPLICATION_HANDLES_OPEN;
    if (!session_bus) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    // Window class (X11) and app id (Wayland) are the desktop entry's id, so docks and task bars
    // match the window to its entry.
    g_set_prgname(core.ctx.identifier.c_str());
    app_ = adopt(new_application(core.ctx.identifier.c_str(), flags));
    g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(app_.get(), "open", G_CALLBACK(on_open), this);

    // GLib sees only the program's path and the links, never our own flags.
    std::vector<std::string> args{launch_.args.empty() ? std::string("corvanta-dudo")
                                                       : launch_.args[0]};
    args.insert(args.end(), launch_.urls.begin(), launch_.urls.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(app_.get(), static_cast<int>(args.size()), argv.data());
    mark_loop_ended();
    if (core.restart_requested) {
        release_bus_name();
        restart_process(launch_);
    }
    // A launch that handed its links to the running program ends with GLib's status.
    return launch_pending_ && status != 0 ? status : exit_code_.load();
}

void GtkBackend::release_bus_name() {
    // A non-unique instance (no session bus) holds no name.
    if (!g_application_get_is_registered(app_.get())) return;
    GDBusConnection* bus = g_application_get_dbus_connection(app_.get());
    const char* id = g_application_get_application_id(app_.get());
    if (!bus || !id) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

void GtkBackend::on_startup(GApplication* app, gpointer self) {
    if (!static_cast<GtkBackend*>(self)->start_windows()) {
        static_cast<GtkBackend*>(self)->exit_code_ = 1;
        g_application_quit(app);
    }
}

bool GtkBackend::start_windows() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return false;
    }
    // The windows' class is the id as it is: GTK's own would capitalise it, and the entry's
    // StartupWMClass names it exactly.
    gdk_set_program_class(core_->ctx.identifier.c_str());
    g_set_application_name(core_->ctx.product_name.c_str());
    // Keeps the program alive with every window hidden.
    g_application_hold(app_.get());
    set_default_icon(core_->ctx.default_window_icon);
    follow_desktop_color_scheme(g_application_get_dbus_connection(app_.get()));
    web_ = make_web_context(core_->ctx, launch_.automation, [this]() -> WebKitWebView* {
        return windows_.empty() ? nullptr : windows_.front()->view;
    });
    auto core = core_->shared_from_this();
    for (auto& c : configs_) {
        auto content = adopt(webkit_user_content_manager_new());
        WebKitWebView* view = make_web_view(web_, content.get(), launch_.automation);
        install_bridge(
            view, c.label,
            [core](PageCall call) {
                trace_first_command();
                core->page_call(std::move(call));
            },
            [this, label = c.label](const Json& message) {
                return deliver(label, message, Delivery::Each);
            },
            [core, label = c.label] { core->page_loaded(label); },
            [page = pages_.find(c.label)->second.get()] { return page->idle(); });
        trace_first_draw(view);
        auto on_event = [core](const std::string& label, WindowEvent& ev) {
            core->window_event(label, ev);
        };
        auto on_key = [this, view](const GdkEventKey* event) {
            if (page_keeps_key(view, menu_.shortcuts, event)) return false;
            return activate_shortcut(G_ACTION_GROUP(app_.get()), menu_.shortcuts, event);
        };
        windows_.push_back(create_window(c, view, on_event, on_key));
        webkit_web_view_load_uri(view, page_url(c.url).c_str());
    }
    register_menu_actions(G_ACTION_MAP(app_.get()), menu_target());
    install_menu(menu_source_);
    // The setup step runs once the loop turns, after the launch's own activation.
    gtk::post([core] {
        core->ready();
        core->run_event({RunEventKind::Ready});
    });
    return true;
}

void GtkBackend::install_menu(const Menu& menu) {
    menu_ = build_menu_model(menu);
    for (auto& w : windows_)
        set_window_menu(*w,
                        G_MENU_MODEL(w->overlay_title_bar ? menu_.primary.get() : menu_.bar.get()),
                        G_ACTION_GROUP(app_.get()));
}

WindowView* GtkBackend::active_window() const {
    for (auto& w : windows_)
        if (gtk_window_is_active(w->window)) return w.get();
    return windows_.empty() ? nullptr : windows_.front().get();
}

void GtkBackend::on_activate(GApplication*, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    if (b->take_launch()) return;
    bool visible = false;
    for (auto& w : b->windows_) visible = visible || gtk_widget_get_visible(GTK_WIDGET(w->window));
    b->core_->run_event({RunEventKind::Reopen, visible});
}

void GtkBackend::on_open(GApplication*, GFile** files, int n, const char*, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    b->take_launch();
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) urls.emplace_back(GCharPtr(g_file_get_uri(files[i])).get());
    b->core_->open_urls(std::move(urls));
}

MenuTarget GtkBackend::menu_target() {
    auto core = core_->shared_from_this();
    MenuTarget t;
    t.on_item = [core](const std::string& id) { core->menu_event(id); };
    t.quit = [this] { request_exit(0); };
    t.about = [this] {
        AboutInfo info;
        info.name = core_->ctx.product_name;
        info.version = core_->ctx.version;
        show_about(info);
    };
    t.active_window = [this] { return active_window(); };
    t.show_all = [this] {
        for (auto& w : windows_) gtk_window_present(w->window);
    };
    return t;
}

WindowView* GtkBackend::find(std::string_view label) const {
    for (auto& w : windows_)
        if (w->label == label) return w.get();
    return nullptr;
}

bool GtkBackend::has_window(std::string_view label) const {
    for (auto& c : configs_)
        if (c.label == label) return true;
    return false;
}

Result<void> GtkBackend::window_op(std::string_view label, WindowOp op) {
    if (!has_window(label)) return std::unexpected("window not found");
    bool queued = on_main([this, label = std::string(label), op] {
        if (WindowView* w = find(label)) apply_window_op(*w, op);
    });
    if (!queued) return std::unexpected("the event loop has ended");
    return {};
}

Result<Json> GtkBackend::window_query(std::string_view label, std::string_view query) {
    if (!has_window(label)) return std::unexpected("window not found");
    auto ask = [this, label = std::string(label), query = std::string(query)]() -> Result<Json> {
        WindowView* w = find(label);
        if (!w) return std::unexpected("window not found");
        return query_window(*w, query);
    };
    if (gtk::on_main_thread()) return ask();
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    if (!gtk::post([answer, ask] { answer->set_value(ask()); }))
        return std::unexpected("the event loop has ended");
    // The loop may end before it gets to the question.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return std::unexpected("the window did not answer");
    return future.get();
}

bool GtkBackend::deliver(std::string_view label, const Json& message, Delivery delivery) {
    auto page = pages_.find(label);
    return page != pages_.end() && page->second->send(message, delivery);
}

void GtkBackend::set_menu(const Menu& menu) {
    (void)on_main([this, menu] {
        menu_source_ = menu;
        if (!windows_.empty()) install_menu(menu);
    });
}

void GtkBackend::show_about(const AboutInfo& info) {
    (void)on_main([this, info] {
        show_about_dialog(windows_.empty() ? nullptr : windows_.front()->window, info);
    });
}

void GtkBackend::request_exit(int code) {
    exit_code_ = code;
    (void)on_main([this] {
        if (app_) g_application_quit(app_.get());
    });
}

}  // namespace

std::unique_ptr<shell::Backend> make_backend(int argc, char** argv) {
    set_main_thread();
    return std::make_unique<GtkBackend>(read_launch(argc, argv));
}

}  // namespace shell::gtk
