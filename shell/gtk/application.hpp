// The program's GApplication: single instance and link hand-over, plus the start-up notification
// a desktop gives each launch, carried from a second launch to the running instance.
#pragma once

#include <gio/gio.h>

namespace shell::gtk {

// A GApplication whose second launches pass on their start-up notification id
// (DESKTOP_STARTUP_ID) and activation token (XDG_ACTIVATION_TOKEN). While the running instance
// handles such a launch, its windows are presented with that id's time or token, and the
// notification is ended afterwards.
GApplication* new_application(const char* id, GApplicationFlags flags);

}  // namespace shell::gtk
