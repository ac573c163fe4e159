// The status item in the menu bar, held in a main-thread-only slot.
#pragma once

#include "shell/shell.hpp"

namespace tray {

// Creates the status item (main thread only). Until the status menu exists this only prepares
// the slot, so the launch settings have nothing to show or hide.
shell::Result<void> create(const shell::AppHandle& app);
bool status_exists();
void set_status_visible(bool visible);

}  // namespace tray
