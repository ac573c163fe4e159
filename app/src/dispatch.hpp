// The command dispatcher: the one handler of the page's calls to the program's own 14 commands.
#pragma once

#include "shell/shell.hpp"

#include <optional>
#include <string_view>

enum class CommandName {
    sign_in, restore_session, sign_out, api_get, set_agent, set_desktop_app, detect_tools,
    launch_tool, cancel_sign_in, app_config, update_tray, menu_bar_visible, set_menu_bar_visible,
    take_pending_dudo
};

// Exact, case-sensitive matching: length first, then bytes.
std::optional<CommandName> match_command(std::string_view name);

// Handles the call and answers true for the 14 names; false for any other (left unanswered).
bool dispatch_command(shell::Invoke& call);
