// Switching a tool from the status menu: the engine's answer decides the stored switch, the
// page is told, and a refusal brings the main window forward.
#pragma once

#include <string>

#include "rt/rt.hpp"
#include "shell/shell.hpp"

namespace tray {

inline constexpr std::string_view kAppsChanged = "desktop-apps-changed";
inline constexpr std::string_view kAppRestart = "desktop-app-restart";

// Asks the engine to turn `id` on or off (agents "claude" and "codex", every other id as a
// desktop app without restart permission), stores the confirmed state, emits
// "desktop-apps-changed", and hands the outcome to the main thread.
rt::Task<void> toggle(shell::AppHandle app, std::string id, bool on);

// The state the engine confirmed: the answer's status.enabled when it is a boolean, `on` for any
// other answer, the state before the click when the call failed.
bool confirmed_state(const shell::Result<shell::Json>& outcome, bool on);

}  // namespace tray
