// The application menu bar: the shell's menu model as a GMenuModel with application actions.
#pragma once

#include "shell/shell.hpp"

#include <gtk/gtk.h>

namespace shell::gtk {

// What the predefined items act on.
struct MenuTarget {
    std::function<void(const std::string& id)> on_item;  // a program item was selected
    std::function<void()> quit;
    std::function<void()> about;  // the shell's own about item
};

// Registers the menu's actions on `app` (once) and sets the menu bar. Main thread only.
void install_menu(GtkApplication* app, const Menu& menu, const MenuTarget& target);

// GTK's accelerator text for a menu accelerator such as "CmdOrCtrl+Shift+Q"; empty when it
// cannot be read.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace shell::gtk
