// The desktop backend: GTK 3 windows with a WebKitGTK view each, the application menu bar, the
// page's bridge and single-instance start-up. Nothing outside shell/gtk/ sees a GTK type.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace shell::gtk {

// Reads the program's own arguments ("--automation", links to open) from the command line; GTK
// itself starts only when the application runs.
std::unique_ptr<shell::Backend> make_backend(int argc, char** argv);

}  // namespace shell::gtk
