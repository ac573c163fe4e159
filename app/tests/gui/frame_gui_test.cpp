// The window's frame on this desktop, in the real program under a real window manager: the
// overlay title bar (the page reaches the top edge and its top band moves the window), the
// application menu behind the menu button with its shortcuts, and light or dark from the
// desktop's Settings portal.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>

#include "support/test_app.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace test_support;
using Json = WebDriver::Json;

constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kXdotool = "/usr/bin/xdotool";

// The freedesktop Settings portal with just the appearance's colour scheme, on a private bus.
class FakePortal {
  public:
    // Pushing the new context as this thread's default before connecting ties the connection and
    // the object registered below to context_, so incoming Read calls are dispatched only by the
    // loop that the thread started at the end of the constructor runs. Flag 4 in RequestName is
    // the D-Bus spec's do-not-queue flag, and its reply is dropped. If the bus cannot be reached,
    // conn_ stays null, and ok() reports it.
    explicit FakePortal(const std::string& address, guint32 scheme) : scheme_(scheme) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (conn_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
            // Static, because the registration keeps this vtable's address for as long as the
            // object stays registered.
            static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(conn_, kPath, node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* r = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        // Popped before the loop thread pushes the same context. A context can be the default of
        // only one thread at a time while the loop iterates it.
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakePortal() {
        // The loop is stopped and its thread joined before the connection is closed, so on_call
        // can never run against a connection or object that is being torn down.
        g_main_loop_quit(loop_);
        thread_.join();
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ok() const { return conn_ != nullptr; }
    int reads() const { return reads_; }

    // scheme_ is set before the signal goes out, so a program that answers SettingChanged with a
    // fresh Read already gets the new value. The flush sends the signal now instead of leaving it
    // queued in the connection.
    void change(guint32 scheme) {
        scheme_ = scheme;
        g_dbus_connection_emit_signal(
            conn_, nullptr, kPath, kIface, "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                          g_variant_new_uint32(scheme)),
            nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

  private:
    static constexpr const char* kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* kIface = "org.freedesktop.portal.Settings";
    static constexpr const char* kXml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";

    static void on_call(GDBusConnection*, const char*, const char*, const char*,
                        const char* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer data) {
        // Runs on the portal thread, which is why reads_ and scheme_ are atomics that the test
        // thread also reads.
        auto* self = static_cast<FakePortal*>(data);
        const char *ns = "", *key = "";
        // The interface declares only Read, whose two string arguments match this format, so any
        // method call that arrives is counted as a read before the name checks.
        g_variant_get(params, "(&s&s)", &ns, &key);
        ++self->reads_;
        if (g_str_equal(method, "Read") && g_str_equal(ns, "org.freedesktop.appearance") &&
            g_str_equal(key, "color-scheme")) {
            // As the portal answers Read: the value inside one more variant.
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_))));
        } else {
            g_dbus_method_invocation_return_dbus_error(
                inv, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
        }
    }

    // Follows the portal's colour-scheme values, as the tests below use them: 0 means no
    // preference, 1 means dark and 2 means light.
    std::atomic<guint32> scheme_;
    std::atomic<int> reads_{0};
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
};

// A session bus of the test's own; the program and the fake portal meet on it.
class PrivateBus {
  public:
    PrivateBus() {
        // dbus-daemon prints the address on its first line and the pid on its second. If the
        // command fails, address_ stays empty and pid_ stays -1. SetUp then stops the test, and
        // the destructor kills nothing.
        std::istringstream out(
            command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
        std::getline(out, address_);
        out >> pid_;
    }
    ~PrivateBus() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    pid_t pid_ = -1;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// stderr is thrown away, so a failed xdotool call shows up only as empty output.
std::string xdotool(const std::string& args) {
    return command_output(std::string(kXdotool) + " " + args + " 2>/dev/null");
}

class FrameGui : public ::testing::Test {
  protected:
    void SetUp() override {
        // All skips come before anything is started, so a machine without the tools leaves nothing
        // running.
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        for (const char* tool : {kWebDriver, kOpenbox, kXdotool})
            if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
        home_ = std::make_unique<TempHome>();
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus_->address().empty()) << "no private session bus";
        // The previous bus address is kept so that TearDown can restore it. The driver and the
        // program started later inherit the private bus through this variable.
        saved_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS")
                         ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                         : std::nullopt;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        // portal_scheme() is virtual and is called here in SetUp, not in a constructor, so a
        // subclass's override, such as DarkDesktop's, takes effect.
        portal_ = std::make_unique<FakePortal>(bus_->address(), portal_scheme());
        ASSERT_TRUE(portal_->ok());
        // A window manager that is already running keeps the display; ours then just ends.
        wm_ = std::make_unique<ChildGroup>(std::vector<std::string>{kOpenbox, "--sm-disable"});
        ASSERT_TRUE(eventually(
            [] {
                // An EWMH window manager sets this root property to its check window, and xprop
                // prints "window id" only once the property exists.
                return command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                           .find("window id") != std::string::npos;
            },
            10s))
            << "no window manager";
        driver_ = std::make_unique<DriverProcess>();
        ASSERT_TRUE(driver_->wait_ready(30s)) << "WebKitWebDriver did not start";
        ASSERT_FALSE(driver_->new_session(DUDO_BIN_DIR "/corvanta-dudo").empty());
        ASSERT_TRUE(eventually([&] { return driver_->url() == "corvanta://localhost/index.html"; },
                               60s));
        ASSERT_TRUE(eventually([&] { return !(window_ = find_window()).empty(); }, 20s))
            << "the window is not on screen";
    }
    void TearDown() override {
        // The driver session and the program go first and the bus goes last. The portal has to
        // close its connection while the bus it talks to is still running.
        driver_.reset();
        wm_.reset();
        portal_.reset();
        if (saved_bus_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        bus_.reset();
        home_.reset();
    }
    virtual guint32 portal_scheme() const { return 0; }

    // Gives the first visible window with exactly this title, or an empty string when there is
    // none yet.
    static std::string find_window() {
        std::istringstream ids(xdotool("search --onlyvisible --name '^Corvanta Dudo$'"));
        std::string id;
        std::getline(ids, id);
        return id;
    }
    // getwindowgeometry --shell prints KEY=value lines. A key that is missing reads as 0 through
    // the map's default.
    Geometry geometry() const {
        std::map<std::string, int> v;
        std::istringstream out(xdotool("getwindowgeometry --shell " + window_));
        for (std::string line; std::getline(out, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
        return {v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
    }
    bool query(const std::string& what) {
        auto r = driver_->invoke("plugin:window|" + what);
        // A value counts only when the call succeeded and answered true, so an error reads as
        // false rather than failing the test.
        return r["ok"] == true && r["value"] == true;
    }
    void key(const std::string& keys) {
        // Activating the window first sends the keys to it. --clearmodifiers keeps any modifier
        // held by the test's user from changing them.
        xdotool("windowactivate --sync " + window_);
        xdotool("key --clearmodifiers " + keys);
    }
    // Opens the menu with a click on its button and picks an item with the keyboard.
    void pick_from_menu(int position) {
        Geometry g = geometry();
        xdotool("windowactivate --sync " + window_);
        // The click lands 23 px in from the window's top-right corner. For example, a window at x
        // 0 and width 1280 is clicked at 1257, 23.
        xdotool("mousemove " + std::to_string(g.x + g.width - 9 - 14) + " " +
                std::to_string(g.y + 9 + 14) + " click 1");
        std::this_thread::sleep_for(500ms);
        std::string keys;
        // Down is pressed position + 1 times, so position 0 presses Down once and lands on the
        // first item.
        for (int i = 0; i <= position; ++i) keys += " Down";
        xdotool("key" + keys + " Return");
    }

    std::unique_ptr<TempHome> home_;
    std::unique_ptr<PrivateBus> bus_;
    std::optional<std::string> saved_bus_;
    std::unique_ptr<FakePortal> portal_;
    std::unique_ptr<ChildGroup> wm_;
    std::unique_ptr<DriverProcess> driver_;
    std::string window_;
};

TEST_F(FrameGui, ThePageIsTheTitleBar) {
    auto& d = *driver_;
    // The program is expected to start maximised. Every later step toggles the window away from
    // that state and back.
    ASSERT_TRUE(eventually([&] { return query("is_maximized"); }, 10s));
    // No strip of the window manager's and none of GTK's: the page fills the whole window.
    EXPECT_NE(command_output("xprop -id " + window_ + " _NET_FRAME_EXTENTS")
                  .find("= 0, 0, 0, 0"),
              std::string::npos);
    Geometry g = geometry();
    EXPECT_EQ(g.y, 0);
    EXPECT_EQ(d.execute("return window.innerHeight;"), g.height);
    EXPECT_EQ(d.execute("return window.innerWidth;"), g.width);

    // The page's top band: a double click restores the window, a drag moves it, a double click
    // maximises it again.
    int band_x = g.x + g.width / 2, band_y = g.y + 20;
    // The test checks that the point it will click belongs to the page's drag region, so a failed
    // move cannot be caused by a click that missed the band.
    ASSERT_EQ(d.execute("const el = document.elementFromPoint(innerWidth / 2, 20);"
                        "return !!el.closest('[data-shell-drag-region]');"),
              true);
    xdotool("mousemove " + std::to_string(band_x) + " " + std::to_string(band_y) +
            " click --repeat 2 --delay 80 1");
    ASSERT_TRUE(eventually([&] { return !query("is_maximized"); }, 5s));
    ASSERT_TRUE(eventually([&] { return geometry().width < g.width; }, 5s));
    // Past the double-click time, so the press starts a drag.
    std::this_thread::sleep_for(800ms);
    Geometry before = geometry();
    int x = before.x + before.width / 2, y = before.y + 20;
    auto to = [&](int dx, int dy) {
        return "mousemove " + std::to_string(x + dx) + " " + std::to_string(y + dy) + " sleep 0.3 ";
    };
    // The pointer moves in steps, with pauses between them, to a total of 120 by 90 px. The check
    // below asks only for more than 60 by 40, which leaves room for the window manager's drag
    // threshold.
    xdotool(to(0, 0) + "mousedown 1 sleep 0.1 " + to(10, 5) + to(60, 45) + to(120, 90) + "mouseup 1");
    EXPECT_TRUE(eventually(
        [&] {
            Geometry after = geometry();
            return after.x - before.x > 60 && after.y - before.y > 40;
        },
        5s))
        << "the window stayed at " << before.x << "," << before.y;
    Geometry moved = geometry();
    xdotool("mousemove " + std::to_string(moved.x + moved.width / 2) + " " +
            std::to_string(moved.y + 20) + " click --repeat 2 --delay 80 1");
    EXPECT_TRUE(eventually([&] { return query("is_maximized"); }, 5s));

    // The window buttons lie over the band's left 84 px: the green one maximises and restores.
    Geometry max = geometry();
    // 60 px across and 23 down from the maximised window's corner lies inside the left 84 px named
    // above.
    xdotool("mousemove " + std::to_string(max.x + 60) + " " + std::to_string(max.y + 23) +
            " click 1");
    EXPECT_TRUE(eventually([&] { return !query("is_maximized"); }, 5s));
}

TEST_F(FrameGui, MenuItemsAndShortcutsWork) {
    auto& d = *driver_;
    d.execute("window.__checks = 0;"
              "window.__CORVANTA_SHELL__.listen('check-updates', () => window.__checks++);"
              "return true;");
    // Gives the listener registered above a moment before the first menu pick.
    std::this_thread::sleep_for(300ms);

    // "About Corvanta Dudo" first, then "Check for Updates…".
    pick_from_menu(0);
    // The about panel is found as its own visible window by its exact title, and Escape is
    // expected to close it again.
    EXPECT_TRUE(eventually([] { return !xdotool("search --onlyvisible --name '^About Corvanta Dudo$'").empty(); }, 5s))
        << "no about panel";
    xdotool("key Escape");
    EXPECT_TRUE(eventually([] { return xdotool("search --onlyvisible --name '^About Corvanta Dudo$'").empty(); }, 5s));

    pick_from_menu(1);
    EXPECT_TRUE(eventually([&] { return d.execute("return window.__checks;") == 1; }, 5s));

    // F11 toggles full screen, Ctrl+W closes (hides) the window, Ctrl+Q quits.
    key("F11");
    EXPECT_TRUE(eventually([&] { return query("is_fullscreen"); }, 5s));
    key("F11");
    EXPECT_TRUE(eventually([&] { return !query("is_fullscreen"); }, 5s));
    key("ctrl+w");
    EXPECT_TRUE(eventually([&] { return !query("is_visible"); }, 5s));
    // Launched again, the program shows its window.
    command_output(DUDO_BIN_DIR "/corvanta-dudo");
    ASSERT_TRUE(eventually([&] { return !find_window().empty(); }, 10s));
    window_ = find_window();
    key("ctrl+q");
    // The program counts as gone when the bridge either no longer gives an object or no longer
    // answers with ok.
    EXPECT_TRUE(eventually([&] { return !d.invoke("app_config").is_object() || d.invoke("app_config")["ok"] != true; }, 10s))
        << "the program still answers after Ctrl+Q";
}

class DarkDesktop : public FrameGui {
    guint32 portal_scheme() const override { return 1; }
};

TEST_F(DarkDesktop, ThePageFollowsTheDesktopsColourScheme) {
    auto& d = *driver_;
    auto dark = [&] { return d.execute("return matchMedia('(prefers-color-scheme: dark)').matches;"); };
    // The portal starts at 1, and the read count shows the page got dark from an actual Read at
    // start-up.
    EXPECT_TRUE(eventually([&] { return dark() == true; }, 10s)) << "read at start";
    EXPECT_GE(portal_->reads(), 1);
    // 2 switches to light through SettingChanged alone, with no restart.
    portal_->change(2);
    EXPECT_TRUE(eventually([&] { return dark() == false; }, 10s)) << "changed to light";
    portal_->change(1);
    EXPECT_TRUE(eventually([&] { return dark() == true; }, 10s)) << "changed to dark";
    // With no preference the program keeps GTK's own choice, light here.
    portal_->change(0);
    EXPECT_TRUE(eventually([&] { return dark() == false; }, 10s)) << "no preference";
}

}  // namespace
