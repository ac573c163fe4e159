// What a launch asks for, read from the command line before GTK starts, and the start-up
// environment that keeps GTK and WebKit away from desktop services that may hang.
#pragma once

#include <string>
#include <vector>

namespace shell::gtk {

struct Launch {
    std::vector<std::string> args;  // the full command line, for a restart
    std::string executable;         // this program's file, resolved at start
    std::vector<std::string> urls;  // links to open
    bool automation = false;        // "--automation": WebDriver may drive the window
};

// Every argument that looks like a URL ("scheme:rest") is a link; our flags are read here and
// nothing else reaches GLib's option parser.
Launch read_launch(int argc, char** argv);

// The command line of a restart: the program's name and only the flags that define this
// instance ("--automation"); no links, no "--autostart".
std::vector<std::string> restart_arguments(const Launch& launch);

// Replaces the process with a new start of `launch.executable` with restart_arguments; returns
// only when that fails.
void restart_process(const Launch& launch);

// Keeps GTK and WebKit from starting or waiting on the desktop portal and the accessibility bus
// (the running accessibility bus is still used). Call before GTK starts. Answers whether a
// session bus is there to make the program a single instance.
bool prepare_desktop_environment();

}  // namespace shell::gtk
