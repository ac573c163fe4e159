#include "shell/gtk/launch.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "rt/process.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/own_file.hpp"
#include "shell/url_pattern.hpp"

namespace shell::gtk {

namespace {

void set_default(const char* name, const char* value) {
    g_setenv(name, value, FALSE);
}

bool session_bus_present() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    // Without an address GLib would try the per-user socket, then launch a bus of its own.
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    GCharPtr socket(g_build_filename(runtime, "bus", nullptr));
    return g_file_test(socket.get(), G_FILE_TEST_EXISTS);
}

// The address of an accessibility bus that is already running and answers at once. GTK and
// WebKit would otherwise ask for it themselves, starting the service and waiting up to 30 s.
std::string running_accessibility_bus() {
    auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return {};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 300, nullptr, nullptr);
    if (!reply) return {};
    const char* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::string out = address ? address : "";
    g_variant_unref(reply);
    return out;
}

}  // namespace

Launch read_launch(int argc, char** argv) {
    Launch l;
    // Resolved at start: after an update replaced the file, /proc/self/exe names the old one.
    const auto& own = own_file();
    l.executable = own ? *own : "/proc/self/exe";
    for (int i = 0; i < argc; ++i) l.args.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--automation")
            l.automation = true;
        else if (looks_like_link(a))
            l.urls.emplace_back(a);
    }
    return l;
}

std::vector<std::string> restart_arguments(const Launch& launch) {
    // Only what defines the instance comes back. Links were handled by the first start (opening
    // one again would launch its tool again), and the window the user chose to restart in comes
    // back: not a start at login.
    std::vector<std::string> args;
    args.push_back(launch.args.empty() ? launch.executable : launch.args.front());
    if (launch.automation) args.emplace_back("--automation");
    return args;
}

void restart_process(const Launch& launch) {
    auto args = restart_arguments(launch);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    rt::kill_children();  // the new image knows nothing of the old one's engine runs
    ::execv(launch.executable.c_str(), argv.data());
    if (launch.executable != "/proc/self/exe") ::execv("/proc/self/exe", argv.data());
    std::cerr << "restart failed: " << std::strerror(errno) << std::endl;
}

bool prepare_desktop_environment() {
    // A desktop portal that cannot start costs a 25 s D-Bus time-out; nothing here needs one.
    set_default("GTK_USE_PORTAL", "0");
    set_default("WEBKIT_USE_PORTAL", "0");
    bool bus = session_bus_present();
    const char* known = g_getenv("AT_SPI_BUS_ADDRESS");
    if (known && *known) return bus;
    std::string a11y = bus ? running_accessibility_bus() : std::string();
    if (!a11y.empty()) {
        g_setenv("AT_SPI_BUS_ADDRESS", a11y.c_str(), TRUE);
    } else {
        // No accessibility bus is running: say so, so that nobody tries to start one.
        set_default("NO_AT_BRIDGE", "1");
        g_setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi-bus", TRUE);
    }
    return bus;
}

}  // namespace shell::gtk
