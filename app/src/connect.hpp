// Tool switches, detection and terminal launch. The engine does the work; this module checks the
// ids, builds the engine's arguments and passes its whole answer on.
#pragma once

#include "rt/rt.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

// Inside the library's namespace: a global `connect` would clash with the socket call.
namespace corvanta_dudo_lib::connect {

// "agent" ID "on"/"off"; ids other than "codex" and "claude" fail with "unknown_tool".
rt::Task<shell::Result<shell::Json>> set_agent(std::string id, bool on);
// "desktop-app" ID "on"/"off" ["--restart" when `restart` is present and true]; ids other than
// "chatgpt" and "claude-desktop" fail with "unknown_app".
rt::Task<shell::Result<shell::Json>> set_desktop_app(std::string id, bool on, std::optional<bool> restart);
// "detect".
rt::Task<shell::Result<shell::Json>> detect_tools();

// Writes "corvanta-link-TOOL.command" (a login zsh that exports HOME and the engine's environment,
// then execs the engine's "launch TOOL") to $XDG_RUNTIME_DIR when that is set, else to the temporary
// folder, and opens it in a terminal. Ends once the terminal opener has exited, or has kept running
// for a grace period (a terminal that stays in the foreground).
rt::Task<shell::Result<void>> launch_tool(std::string tool);

// The script's text, as launch_tool writes it (its errors are launch_tool's, bar the file ones).
shell::Result<std::string> launch_script(const std::string& tool);

// One argument for the shell: enclosed in apostrophes, each apostrophe inside written as '\''.
// A NUL byte cannot be represented; launch_script refuses such texts before quoting.
std::string shell_quote(std::string_view text);

// The program that stands in for macOS's `open -a Terminal`, given the script's path as its
// argument after "-e".
inline constexpr std::string_view kTerminalOpener = "x-terminal-emulator";

}  // namespace corvanta_dudo_lib::connect
