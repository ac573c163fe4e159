#include "tray/status.hpp"

#include <cstdlib>
#include <iostream>

#include "icons.hpp"
#include "rt/rt.hpp"
#include "tray/menu.hpp"
#include "tray/model.hpp"
#include "tray/toggle.hpp"
#include "tray/window.hpp"

namespace tray {

namespace {

struct StatusMenu {
    shell::status::ItemPtr item;  // the item with its menu and target; released with the slot
};

// Only the main thread's slot is ever filled.
thread_local std::optional<StatusMenu> g_status;

// Without any tray the item cannot keep its promise of a way back to the program; a login
// start, which leaves the window hidden for the item's sake, shows the window instead.
void on_no_host(const shell::AppHandle& app) {
    for (auto& a : app.args())
        if (a == "--autostart") return show_main_window(app);
}

}  // namespace

shell::Result<void> create(const shell::AppHandle& app) {
    if (!app.on_main_thread()) {
        std::cerr << kOffMainThread << std::endl;
        std::abort();
    }
    shell::status::ItemSpec spec;
    spec.class_name = std::string(MenuTarget::kClassName);
    spec.methods = MenuTarget::methods();
    spec.icon_png = icons::status_icon();
    spec.tooltip = std::string(kTitle);
    spec.no_host = on_no_host;
    auto item = app.create_status_item(std::move(spec));
    if (!item) {
        // The program is still usable through its window.
        std::cerr << "status item: " << item.error() << std::endl;
        return {};
    }
    g_status = StatusMenu{std::move(*item)};
    return {};
}

bool status_exists() {
    return g_status.has_value();
}

void set_status_visible(bool visible) {
    if (g_status) g_status->item->set_visible(visible);
}

void status_menu_changed(const shell::AppHandle& app) {
    (void)app.run_on_main_thread([] {
        if (g_status) g_status->item->menu_changed();
    });
}

}  // namespace tray

shell::status::TargetMethods MenuTarget::methods() {
    shell::status::TargetMethods m;
    m.menu_needs_update = menu_needs_update;
    m.open_main = open_main;
    m.quit = quit;
    m.toggle = toggle_item;
    return m;
}

shell::status::Menu MenuTarget::menu_needs_update(const shell::AppHandle& app,
                                                  const shell::status::Measure& measure) {
    std::optional<TraySummary> copy;
    {
        auto& state = app.state<TrayState>();
        std::lock_guard lk(state.mu);
        copy = state.summary;
    }
    return tray::rebuild(copy, icons::header_icon(), measure);
}

void MenuTarget::open_main(const shell::AppHandle& app) {
    tray::show_main_window(app);
}

void MenuTarget::quit(const shell::AppHandle& app) {
    app.exit(0);
}

void MenuTarget::toggle_item(const shell::AppHandle& app, const shell::status::Item* sender) {
    if (!sender || sender->kind != shell::status::Item::Kind::Action) return;
    auto id = tray::id_for_tag(sender->tag);
    if (!id) return;
    const bool on = !sender->state;
    tray::set_enabled(app, *id, on);
    rt::spawn([app, id = std::string(*id), on] { return tray::toggle(app, id, on); });
}
