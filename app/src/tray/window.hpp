// Bringing the main window forward.
#pragma once

#include "shell/shell.hpp"

namespace tray {

inline constexpr std::string_view kMainWindow = "main";

// Un-minimises, shows and focuses the window "main", in that order, on the main thread. Callable
// from any thread; failures are ignored and the next request is still made.
void show_main_window(const shell::AppHandle& app);

}  // namespace tray
