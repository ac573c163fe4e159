/*
 * Puts the program together and starts it. configure registers on one builder the menu factory,
 * the menu, window and run handlers, the plugins, the four managed states and setup_app, which
 * creates the tray, applies the saved settings and installs the URL listener. run then builds the
 * configuration context on a dedicated thread, asks the factory for a backend, builds the
 * application and runs its loop with handle_run_event. A failed context or a failed build ends the
 * process with status 101.
 */
#include "lib.hpp"

#include "about.hpp"
#include "assets.hpp"
#include "auth.hpp"
#include "capability.hpp"
#include "config.hpp"
#include "dispatch.hpp"
#include "events/task.hpp"
#include "links.hpp"
#include "mac_settings.hpp"
#include "tray/model.hpp"
#include "tray/status.hpp"
#include "tray/window.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace corvanta_dudo_lib {

shell::Result<shell::Menu> app_menu(const shell::AppHandle& app) {
    auto menu = shell::Menu::default_menu(app.context().product_name);
    if (!menu) return std::unexpected(menu.error());
    auto entries = menu->entries();
    if (!entries) return std::unexpected(entries.error());
    auto& top = **entries;
    // When the default menu's first top entry is a submenu, its first item is dropped and replaced
    // by About at index 0 and Check for Updates at index 1; otherwise the menu is returned as
    // built. Any failed menu call is returned as the error.
    if (!top.empty() && top[0].is_submenu()) {
        auto& sub = *top[0].submenu;
        if (auto r = shell::Menu::remove_at(sub, 0); !r) return std::unexpected(r.error());
        auto about = shell::MenuItem::item("about", "About Corvanta Dudo", true, std::nullopt);
        auto updates =
            shell::MenuItem::item("check-updates", "Check for Updates\u2026", true, std::nullopt);
        if (auto r = shell::Menu::insert(sub, about, 0); !r) return std::unexpected(r.error());
        if (auto r = shell::Menu::insert(sub, updates, 1); !r) return std::unexpected(r.error());
    }
    return menu;
}

void handle_menu_event(const shell::AppHandle& app, const std::string& id) {
    if (id == "check-updates") {
        // The window is shown first, so the page that receives "check-updates" is on screen.
        tray::show_main_window(app);
        (void)app.emit_to(tray::kMainWindow, "check-updates", nullptr);
    } else if (id == "about") {
        about::show(app);
    }
}

shell::Result<void> setup_app(const shell::AppHandle& app) {
    // A tray that cannot be created fails setup, and the settings and the URL listener are then
    // skipped.
    if (auto r = tray::create(app); !r) return r;
    mac_settings::apply_on_launch(app);
    app.on_open_urls(handle_open_urls);
    return {};
}

void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::CloseRequested) {
        // Closing only hides the window and the program keeps running; a Reopen event shows the
        // window again.
        event.prevent_close();
        (void)window.hide();
    }
}

void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Reopen) tray::show_main_window(app);
}

shell::Builder configure() {
    shell::Builder b;
    b.menu(app_menu);
    b.on_menu_event(handle_menu_event);
    b.plugin(shell::opener_plugin());
    b.plugin(shell::deep_link_plugin());
    b.plugin(shell::updater_plugin());
    b.plugin(shell::process_plugin());
    b.plugin(shell::autostart_plugin({"--autostart"}));
    b.manage<AuthState>();
    b.manage<EventsState>();
    b.manage<PendingDudo>();
    b.manage<TrayState>();
    b.setup(setup_app);
    b.on_window_event(handle_window_event);
    b.invoke_handler(dispatch_command);
    return b;
}

namespace {

// Carries the result out of the thread; ctx stays empty on any failure, which build_context
// reports.
struct ContextJob {
    std::optional<shell::Context> ctx;
};

void* build_on_thread(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    // Every exception is caught here, so a failure leaves ctx empty instead of escaping the
    // thread's start routine.
    try {
        auto authority = capability::authority();
        if (!authority) {
            std::cerr << "access rules: " << authority.error() << std::endl;
            return nullptr;
        }
        job->ctx = run::inner(assets::provider(assets::embedded()), *authority);
    } catch (...) {
        // Reported by the waiting thread.
    }
    return nullptr;
}

}  // namespace

shell::Context build_context() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t t;
    int rc = pthread_create(&t, &attr, build_on_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
        std::abort();
    }
    pthread_setname_np(t, "config");
    // job lives on this stack and is written by the thread, so the join must finish before ctx is
    // read.
    pthread_join(t, nullptr);
    if (!job.ctx) {
        std::cerr << "the application configuration failed during creation" << std::endl;
        std::exit(101);
    }
    return std::move(*job.ctx);
}

int run(const BackendFactory& make_backend, std::vector<std::string> args) {
    auto builder = configure();
    auto ctx = build_context();
    // The backend factory is only called once the context exists.
    auto app = builder.build(std::move(ctx), make_backend(), std::move(args));
    if (!app) {
        std::cerr << "error while building Corvanta Dudo: " << app.error() << std::endl;
        std::exit(101);
    }
    return app->run(handle_run_event);
}

}  // namespace corvanta_dudo_lib
