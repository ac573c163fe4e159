// The about dialog.
#pragma once

#include "shell/shell.hpp"

namespace about {

// Shows the standard about dialog with the program's name, version and credits; callable from
// any thread (moves itself to the main thread).
void show(const shell::AppHandle& app);

// The credits text and the host it links.
std::string credits_text();
std::string web_host();

}  // namespace about
