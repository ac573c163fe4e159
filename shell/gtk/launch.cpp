#include "shell/gtk/launch.hpp"

#include <glib.h>

#include <cctype>
#include <string_view>

namespace shell::gtk {

namespace {

bool looks_like_url(std::string_view a) {
    auto colon = a.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(a[0]))) return false;
    for (char c : a.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

void set_default(const char* name, const char* value) { g_setenv(name, value, FALSE); }

}  // namespace

Launch read_launch(int argc, char** argv) {
    Launch l;
    for (int i = 0; i < argc; ++i) l.args.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--automation")
            l.automation = true;
        else if (looks_like_url(a))
            l.urls.emplace_back(a);
    }
    return l;
}

bool prepare_desktop_environment() {
    // A desktop portal or accessibility bus that cannot start costs a 25 s D-Bus time-out each;
    // the program needs neither to show its window.
    set_default("GTK_USE_PORTAL", "0");
    set_default("WEBKIT_USE_PORTAL", "0");
    set_default("NO_AT_BRIDGE", "1");
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    // Without an address GLib would try the per-user socket, then launch a bus of its own.
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    char* socket = g_build_filename(runtime, "bus", nullptr);
    bool exists = g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    return exists;
}

}  // namespace shell::gtk
