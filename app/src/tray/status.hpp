// The status item in the panel (the desktop's tray), its menu and the menu's target, held in a
// main-thread-only slot.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace tray {

inline constexpr std::string_view kOffMainThread =
    "the menu bar item is created on the main thread";

// Creates the status item, its menu and target and stores them in the slot. Main thread only:
// called elsewhere, the program stops with kOffMainThread. A desktop without any tray is reported
// by the shell and is not a failure.
shell::Result<void> create(const shell::AppHandle& app);
bool status_exists();
void set_status_visible(bool visible);
// The held summary changed: the status item's menu is rebuilt on the main thread (from any
// thread; nothing when there is no item or the loop has ended).
void status_menu_changed(const shell::AppHandle& app);

}  // namespace tray

// The menu's target: the object whose methods serve the menu, an instance of the run-time class
// "CorvantaDudoMenuTarget" holding the application handle.
struct MenuTarget {
    static constexpr std::string_view kClassName = "CorvantaDudoMenuTarget";
    // The class's methods, in the order they are added to the class.
    static shell::status::TargetMethods methods();

    // Copies the held summary and builds the menu from it.
    static shell::status::Menu menu_needs_update(const shell::AppHandle& app,
                                                 const shell::status::Measure& measure);
    // "Sign In…" and "Open Corvanta Dudo".
    static void open_main(const shell::AppHandle& app);
    // "Quit Corvanta Dudo": the application exits with status 0.
    static void quit(const shell::AppHandle& app);
    // A switch row: flips the held switch at once and asks the engine on a worker.
    static void toggle_item(const shell::AppHandle& app, const shell::status::Item* sender);
};
