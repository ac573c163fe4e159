// The overlay title bar's controls: the three window buttons over the page's top-left corner and
// the menu button over its top-right corner.
#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

struct WindowView;

// Adds the controls to the window's overlay; the menu button gets its menu from set_window_menu.
void add_frame_controls(WindowView& w);
// Opens or closes the window's menu; false when it has no menu button.
bool toggle_window_menu(WindowView& w);

}  // namespace shell::gtk
