// Tool switches, detection and terminal launch. The engine does the work; this module checks the
// ids, builds the engine's arguments and passes its whole answer on.
#pragma once

#include "rt/rt.hpp"
#include "shell/shell.hpp"

#include <chrono>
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

// Writes "corvanta-link-TOOL.command" (a /bin/sh script that reads the user's profile through
// their login shell, exports HOME and the engine's environment, then execs the engine's
// "launch TOOL", and keeps the terminal open until Enter when that run fails) into a folder of this process's own (made owner-only
// under $XDG_RUNTIME_DIR when that is set, else under the temporary folder) and opens it in a
// terminal. Ends once the terminal opener has exited, or has kept running for a grace period (a
// terminal that stays in the foreground). A launch of a tool that started one within the repeat
// window succeeds without opening another terminal.
rt::Task<shell::Result<void>> launch_tool(std::string tool);

// How long a launch of a tool holds back further launches of the same tool.
inline constexpr std::chrono::seconds kRepeatWindow{3};
// Sets that window and forgets earlier launches.
void set_repeat_window_for_tests(std::chrono::steady_clock::duration window);

// The script's text, as launch_tool writes it (its errors are launch_tool's, bar the file ones).
shell::Result<std::string> launch_script(const std::string& tool);

// The shell the launch script reads the user's profile with: the account's login shell, else
// $SHELL, when it is an absolute path to an installed shell of the sh kind or fish; else /bin/sh.
std::string login_shell(const char* from_account, const char* from_environment);

// What a terminal shows after a failed run, above which the engine's message stays readable.
inline constexpr std::string_view kPressEnter = "Press Enter to close this window.";

// One argument for the shell: enclosed in apostrophes, each apostrophe inside written as '\''.
// A NUL byte cannot be represented; launch_script refuses such texts before quoting.
std::string shell_quote(std::string_view text);

// The failure when none of the terminal programs that launches try is installed.
inline constexpr std::string_view kNoTerminal =
    "no terminal program was found (looked for x-terminal-emulator, gnome-terminal, konsole, "
    "xfce4-terminal, xterm and others)";

}  // namespace corvanta_dudo_lib::connect
