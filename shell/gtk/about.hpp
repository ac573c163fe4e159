// The standard about dialog.
#pragma once

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace shell::gtk {

// Shows the dialog over `parent` (may be null); a second call brings the open one forward with
// the new contents. Main thread only.
void show_about_dialog(GtkWindow* parent, const AboutInfo& info);

}  // namespace shell::gtk
