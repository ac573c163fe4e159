// The program's start-up and the handlers that give the main window its life.
#pragma once

#include "shell/shell.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvanta_dudo_lib {

using BackendFactory = std::function<std::unique_ptr<shell::Backend>()>;

shell::Result<shell::Menu> app_menu(const shell::AppHandle& app);
void handle_menu_event(const shell::AppHandle& app, const std::string& id);
shell::Result<void> setup_app(const shell::AppHandle& app);
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);
void handle_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// The builder with the menu, handlers, plugins, states and setup step, in start-up order.
shell::Builder configure();
// Builds the compiled configuration on a thread of its own with an 8 MiB stack.
shell::Context build_context();
// Configures, builds and runs the program on the given backend; returns the exit code.
int run(const BackendFactory& make_backend, std::vector<std::string> args);

}  // namespace corvanta_dudo_lib
