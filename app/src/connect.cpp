#include "connect.hpp"

// Switching and launching tools are not wired to the engine yet.
namespace corvanta_dudo_lib::connect {
namespace {
const std::string kNotBuilt = "tool switching is not built yet";
}
rt::Task<shell::Result<shell::Json>> set_agent(std::string, bool) { co_return std::unexpected(kNotBuilt); }
rt::Task<shell::Result<shell::Json>> set_desktop_app(std::string, bool, std::optional<bool>) {
    co_return std::unexpected(kNotBuilt);
}
rt::Task<shell::Result<shell::Json>> detect_tools() { co_return std::unexpected(kNotBuilt); }
shell::Result<void> launch_tool(const std::string&) { return std::unexpected(kNotBuilt); }
}  // namespace corvanta_dudo_lib::connect
