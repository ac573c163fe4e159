// The desktop apps (Claude Desktop, ChatGPT), tool detection and terminal launches.
//
// This build has no desktop apps to control: both are reported as not installed unless
// `CORVANTALINK_DESKTOP_APPS_DIR` names a folder of stand-in apps (one sub-folder per app id;
// see README.md), which tests use.
#pragma once

#include <string>

#include "engine/src/answer.hpp"

namespace engine::desktop {

bool known(std::string_view id);
// {id, name, installed, enabled, running}.
Json status(std::string_view id);
// "desktop-app ID on|off [--restart]".
Result<Json> set(std::string_view id, bool on, bool restart);
// "detect": {tools, desktopApps}.
Json detect();
// "launch TOOL": replaces this process with the tool; returns only on failure, with the exit
// status to end with (the message is already on standard error).
int launch(std::string_view tool);

}  // namespace engine::desktop
