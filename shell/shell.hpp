// The application shell: one process, windows with a webview serving embedded assets, the
// application menu, commands/events/channels between the page and the native side, registered
// state, the main thread, and the plugins (URL opener, deep links, self-update, process, open at
// login). Product code talks to it only through `AppHandle`; the GTK and headless backends sit
// behind `Backend`.
#pragma once

#include <nlohmann/json.hpp>

#include "shell/status.hpp"

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace shell {

using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

// ---- compiled configuration -------------------------------------------------------------------

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool center = false;
    bool maximized = false;
    bool visible = true;
    bool hidden_title = false;
    std::string title_bar_style = "Visible";
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, decorations = true, shadow = true, drag_drop_enabled = true;
    bool incognito = false, fullscreen = false, transparent = false, always_on_top = false;
};

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;  // false: hashes may be added
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::string pattern = "brownfield";  // no isolation layer
    std::vector<Json> capabilities;      // none inline
    std::optional<Json> headers;
};

struct BuildConfig {
    std::string frontend_dist;
    std::string dev_url;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::vector<std::string> external_bins;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct Icon {
    std::span<const std::uint8_t> rgba;  // refers to a compiled-in constant
    unsigned width = 0, height = 0;
};

// One embedded file, decoded.
struct Asset {
    std::string bytes;
    std::string mime;
};

// What the page is served from. `serve` applies the lookup rules for a request path and gives
// the file with its media type; `csp_script_hashes` are added to the policy's "script-src".
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual std::optional<Asset> serve(std::string_view request_path) const = 0;
    virtual std::vector<std::string> csp_script_hashes() const = 0;
};

// The access rules for "plugin:" commands. `check` gives the scopes of the grant, or none when
// the call is refused.
struct Grant {
    std::vector<Json> command_scopes;  // allow/deny objects of the kept entries that have one
    Json global_scope;                 // the plugin's global scope, or null
};
class Authority {
public:
    virtual ~Authority() = default;
    virtual std::optional<Grant> check(std::string_view key, std::string_view window_label,
                                       bool local_origin) const = 0;
};

struct Context {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    BundleConfig bundle;
    std::map<std::string, Json> plugins;
    PackageInfo package;
    Icon default_window_icon;
    std::shared_ptr<const Authority> authority;
    std::shared_ptr<const AssetProvider> assets;
};

// The policy text served with the page: the configured one with "script-src 'self'" and the
// bundle's hashes added.
std::string served_csp(const Context& ctx);

// ---- menus ----------------------------------------------------------------------------------

enum class Predefined { None, About, Separator, Services, Hide, HideOthers, ShowAll, Quit, CloseWindow,
                        Minimize, Maximize, Fullscreen, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
    Predefined predefined = Predefined::None;
    std::optional<std::vector<MenuItem>> submenu;  // set for a submenu entry

    bool is_submenu() const { return submenu.has_value(); }
    static MenuItem item(std::string id, std::string text, bool enabled = true,
                         std::optional<std::string> accel = std::nullopt);
    static MenuItem predefined_item(Predefined p, std::string text = {});
    static MenuItem sub(std::string text, std::vector<MenuItem> items);
};

struct Menu {
    std::vector<MenuItem> items;

    // The shell's default application menu: the application submenu (its own about entry, a
    // separator, Services, a separator, Hide, Hide Others, a separator, Quit), then
    // Edit, View and Window.
    static Result<Menu> default_menu(std::string_view app_name);
    Result<std::vector<MenuItem>*> entries();
    static Result<void> remove_at(std::vector<MenuItem>& sub, size_t pos);
    static Result<void> insert(std::vector<MenuItem>& sub, MenuItem item, size_t pos);
};

// ---- events -----------------------------------------------------------------------------------

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind;
    bool has_visible_windows = false;
};

enum class WindowEventKind { CloseRequested, Focused, Blurred, Resized, Destroyed };
struct WindowEvent {
    WindowEventKind kind;
    // For CloseRequested: set by the handler to keep the window open.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

// What the about dialog shows.
struct AboutInfo {
    std::string name;
    std::string version;
    std::string credits;     // plain text, lines separated by "\n"
    std::string link_url;    // linked over `link_text` inside the credits, when not empty
    std::string link_text;
    std::span<const std::uint8_t> icon_png;  // empty: no icon of its own
};

enum class WindowOp { Show, Hide, Unminimize, SetFocus, Minimize, ToggleMaximize, StartDragging };

// ---- handle ---------------------------------------------------------------------------------

class AppCore;
class AppHandle;

// How a page message may wait: each one is delivered (`Each`), or, while it still waits, an equal
// later one replaces it (`Latest`: a state's "it changed", where a flood of them means the same
// as one).
enum class Delivery { Each, Latest };

class Window {
public:
    Window(std::shared_ptr<AppCore> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> unminimize() const;
    Result<void> set_focus() const;

private:
    std::shared_ptr<AppCore> core_;
    std::string label_;
};

class Autostart {
public:
    explicit Autostart(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    Result<void> enable() const;
    Result<void> disable() const;
    Result<bool> is_enabled() const;

private:
    std::shared_ptr<AppCore> core_;
};

using OpenUrlsListener = std::function<void(const AppHandle&, const std::vector<std::string>&)>;

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    std::optional<Window> get_window(std::string_view label) const;
    // Emits to every target (all windows and listeners).
    Result<void> emit(std::string_view event, const Json& payload) const;
    // Emits to the listeners of one window.
    Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload,
                         Delivery delivery = Delivery::Each) const;
    // Runs `f` on the main thread (queued; never inline). Fails when the event loop has ended.
    Result<void> run_on_main_thread(std::function<void()> f) const;
    bool on_main_thread() const;

    template <class T>
    T& state() const {
        return *std::any_cast<std::shared_ptr<T>>(state_any(std::type_index(typeid(T))));
    }

    // The per-user application configuration folder ($XDG_CONFIG_HOME or ~/.config, then the
    // identifier); none when no home folder is known.
    std::optional<std::filesystem::path> config_dir() const;
    const Context& context() const;
    // The process's command line, the program's own path first.
    const std::vector<std::string>& args() const;

    Autostart autostart() const { return Autostart(core_); }
    // Adds the listener of opened URLs (the deep-link plugin's "deep-link://new-url"). URLs that
    // arrived before are delivered to it at once, in order.
    void on_open_urls(OpenUrlsListener listener) const;

    void exit(int code) const;
    void restart() const;
    // Shows the standard about dialog; main thread only.
    void show_about(const AboutInfo& info) const;
    // Creates the status item with its menu target; main thread only.
    Result<status::ItemPtr> create_status_item(status::ItemSpec spec) const;

    const std::shared_ptr<AppCore>& core() const { return core_; }

private:
    const std::any& state_any(std::type_index t) const;
    std::shared_ptr<AppCore> core_;
};

// ---- commands and channels --------------------------------------------------------------------

// Settles a page call exactly once; later settles are ignored.
class Responder {
public:
    using Fn = std::function<void(bool ok, Json value)>;
    Responder() = default;
    explicit Responder(Fn fn);
    void resolve(Json value) const;
    void reject(Json value) const;
    bool settled() const;

private:
    struct S {
        Fn fn;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<S> s_;
};

// Which document of a window's page made a call. The page names its own load with a token that it
// finds again on every message meant for it; the native side counts the window's loads, so a
// channel of a document that has since been replaced stops delivering.
struct PageLoad {
    std::string token;
    std::uint64_t serial = 0;
};

struct Invoke {
    AppHandle app;
    std::string window_label;
    std::string name;
    Json args;
    Responder responder;
    PageLoad load;
};

// A page channel, passed inside a command's arguments.
class Channel {
public:
    Channel(AppHandle app, std::string label, std::uint32_t id, PageLoad load = {})
        : app_(std::move(app)), label_(std::move(label)), id_(id), load_(std::move(load)) {}
    // Reads a channel reference from an argument value; none when it is not one.
    static std::optional<Channel> from_arg(const Invoke& call, const Json& value);
    std::uint32_t id() const { return id_; }
    // Delivers one message; false when it could not be handed to the page, or when the document
    // that made the channel has been replaced.
    bool send(const Json& message) const;

private:
    AppHandle app_;
    std::string label_;
    std::uint32_t id_;
    PageLoad load_;
};

// The shell's rejection texts.
std::string not_found_error(std::string_view command);
std::string not_allowed_error(std::string_view command);
std::string arg_error(std::string_view command, std::string_view key, std::string_view why);

// ---- plugins --------------------------------------------------------------------------------

struct PluginCall {
    AppHandle app;
    std::string window_label;
    std::string command;  // after "plugin:NAME|"
    Json args;
    Grant grant;
    Responder responder;
    PageLoad load;
};

struct Plugin {
    std::string name;
    Json config;  // filled from the context's plugin map at build
    std::function<Result<void>(const AppHandle&, const Json& config)> init;
    // Handles the plugin's commands; false when the command is not the plugin's.
    std::function<bool(PluginCall&)> handle;
};

Plugin opener_plugin();
Plugin deep_link_plugin();
Plugin updater_plugin();
Plugin process_plugin();
// `args`: the launch agent's arguments (exactly {"--autostart"} for this program).
Plugin autostart_plugin(std::vector<std::string> args);

// ---- backends and the builder ---------------------------------------------------------------

class Backend {
public:
    virtual ~Backend() = default;
    // Creates the configured windows (hidden or shown as configured) and the menu.
    virtual Result<void> create(AppCore& core) = 0;
    // Runs the event loop: calls core.ready() once the loop is ready, and returns the exit code.
    virtual int run(AppCore& core) = 0;
    // Queues `f` for the main thread; false when the loop has ended.
    virtual bool post(std::function<void()> f) = 0;
    virtual bool on_main_thread() const = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual Result<void> window_op(std::string_view label, WindowOp op) = 0;
    virtual Result<Json> window_query(std::string_view label, std::string_view query) = 0;
    // Hands one bridge message to the page of a window ({"kind":"channel"|..., ...}).
    virtual bool deliver(std::string_view label, const Json& message,
                         Delivery delivery = Delivery::Each) = 0;
    virtual void set_menu(const Menu& menu) = 0;
    virtual void show_about(const AboutInfo& info) = 0;
    virtual void request_exit(int code) = 0;
    // The status item; main thread only. A backend without one says so.
    virtual Result<status::ItemPtr> create_status_item(const AppHandle& app,
                                                       status::ItemSpec spec) {
        (void)app, (void)spec;
        return std::unexpected("no status item on this desktop");
    }
};

using MenuBuilder = std::function<Result<Menu>(const AppHandle&)>;
using MenuHandler = std::function<void(const AppHandle&, const std::string& id)>;
using SetupFn = std::function<Result<void>(const AppHandle&)>;
using WindowHandler = std::function<void(const Window&, WindowEvent&)>;
using CommandHandler = std::function<bool(Invoke&)>;
using RunHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class App;

class Builder {
public:
    Builder& menu(MenuBuilder b);
    Builder& on_menu_event(MenuHandler h);
    Builder& plugin(Plugin p);
    template <class T>
    Builder& manage() {
        states_.push_back({std::type_index(typeid(T)), typeid(T).name(),
                           std::any(std::make_shared<T>())});
        steps_.push_back(std::string("state:") + typeid(T).name());
        return *this;
    }
    Builder& setup(SetupFn f);
    Builder& on_window_event(WindowHandler h);
    Builder& invoke_handler(CommandHandler h);
    // Builds the application; the error is the text of what failed (a plugin's init, the menu
    // builder, the backend).
    Result<App> build(Context ctx, std::unique_ptr<Backend> backend,
                      std::vector<std::string> args);

    // The order in which the configuration steps were made, for start-up checks.
    const std::vector<std::string>& steps() const { return steps_; }

    struct StateSlot {
        std::type_index type;
        std::string name;
        std::any value;
    };

private:
    MenuBuilder menu_;
    MenuHandler menu_handler_;
    std::vector<Plugin> plugins_;
    std::vector<StateSlot> states_;
    SetupFn setup_;
    WindowHandler window_handler_;
    CommandHandler command_handler_;
    std::vector<std::string> steps_;
};

class App {
public:
    App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    AppHandle handle() const { return AppHandle(core_); }
    // Runs the event loop until exit; returns the exit code.
    int run(RunHandler on_run_event);

private:
    std::shared_ptr<AppCore> core_;
};

// The page's side of a command call, as a backend hands it over.
struct PageCall {
    std::string window_label;
    bool local_origin = true;
    std::string command;
    Json args;
    Responder responder;
    std::string load;  // the page load's own token; empty when the page gave none
};

}  // namespace shell
