// Tool switches, detection and terminal launch.
#pragma once

#include "rt/rt.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

// Inside the library's namespace: a global `connect` would clash with the socket call.
namespace corvanta_dudo_lib::connect {

rt::Task<shell::Result<shell::Json>> set_agent(std::string id, bool on);
rt::Task<shell::Result<shell::Json>> set_desktop_app(std::string id, bool on, std::optional<bool> restart);
rt::Task<shell::Result<shell::Json>> detect_tools();
shell::Result<void> launch_tool(const std::string& tool);

}  // namespace corvanta_dudo_lib::connect
