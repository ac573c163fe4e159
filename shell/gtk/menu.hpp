// The application menu: the shell's menu model as GMenuModels (a menu bar, or one primary menu) whose items activate actions
// of the application ("app."), plus the keyboard shortcuts of those items.
#pragma once

#include <gtk/gtk.h>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

struct WindowView;

// What the predefined items act on.
struct MenuTarget {
    std::function<void(const std::string& id)> on_item;  // a program item was selected
    std::function<void()> quit;
    std::function<void()> about;                 // the shell's own about item
    std::function<WindowView*()> active_window;  // may answer null
    std::function<void()> show_all;
};

struct Shortcut {
    guint key = 0;
    GdkModifierType mods{};
    std::string action;  // without the "app." prefix
    std::string target;  // the item id, for program items
};

struct MenuModel {
    GObjectPtr<GMenu> bar;
    // The same items as one primary menu: the application submenu's sections, with the other
    // submenus as a section before its last one (the one that quits).
    GObjectPtr<GMenu> primary;
    std::vector<Shortcut> shortcuts;
};

// Adds the menu's actions to `actions` (once per process) and points them at `target`.
void register_menu_actions(GActionMap* actions, MenuTarget target);
MenuModel build_menu_model(const Menu& menu);
// Runs the menu action bound to the key of `event`; false when none is.
bool activate_shortcut(GActionGroup* actions, const std::vector<Shortcut>& shortcuts,
                       const GdkEventKey* event);

// GTK's accelerator text for a menu accelerator such as "CmdOrCtrl+Shift+Q"; empty when it
// cannot be read.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace shell::gtk
