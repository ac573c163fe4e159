// Light or dark from the desktop: the freedesktop Settings portal's colour scheme, read without
// waiting and followed while the program runs. GTK's prefer-dark setting carries it to the
// window's own controls and to the page (its colour-scheme media preference).
#pragma once

#include <gio/gio.h>

namespace shell::gtk {

// Main thread, after GTK is initialised. `bus` may be null (no session bus): then GTK's own
// setting stays as it is.
void follow_desktop_color_scheme(GDBusConnection* bus);

// The prefer-dark value for a portal colour scheme (0 no preference, 1 dark, 2 light);
// `fallback` for no preference and for values the portal does not define.
bool prefers_dark(guint32 color_scheme, bool fallback);

}  // namespace shell::gtk
