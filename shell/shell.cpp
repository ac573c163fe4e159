/*
 * Builds the served content policy, the menus, and the handle, window, responder, channel and
 * builder operations of the application shell. Handles, windows and channels share one AppCore
 * through shared_ptr, and most of their methods forward to that core's backend. Builder records
 * handlers, plugins and states, and appends a step name for each call. build() then copies them
 * into a fresh AppCore, initialises the plugins in order, builds the menu and asks the backend to
 * create the windows. App::run installs the run handler, runs the loop and sends Exit after it
 * returns.
 */
#include "shell/shell.hpp"

#include "shell/core.hpp"

#include <cstdlib>
#include <iostream>

namespace shell {

// ---- policy -----------------------------------------------------------------------------------

std::string served_csp(const Context& ctx) {
    // Hashes are gathered only when an asset provider exists and modification is not disabled.
    // Example: "default-src 'self'; img-src *" with hash 'sha256-a' becomes "default-src 'self';
    // img-src *; script-src 'self' 'sha256-a'".
    std::vector<std::string> hashes;
    if (ctx.assets && !ctx.security.dangerous_disable_asset_csp_modification)
        hashes = ctx.assets->csp_script_hashes();
    // With nothing to add, the configured policy is served as it stands.
    if (hashes.empty()) return ctx.security.csp;
    auto add_sources = [&](std::string& d) {
        bool has_self = false;
        // Tokens are split at single spaces, so a doubled space yields an empty token that never
        // matches.
        for (size_t at = 0; at < d.size();) {
            auto end = d.find(' ', at);
            if (end == std::string::npos) end = d.size();
            if (std::string_view(d).substr(at, end - at) == "'self'") has_self = true;
            at = end + 1;
        }
        if (!has_self) d += " 'self'";
        for (auto& h : hashes) d += " " + h;
    };
    // Directives are split at ";"; the hashes join an existing "script-src", else one is added.
    std::string out;
    bool had_script_src = false;
    std::string_view rest = ctx.security.csp;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto directive = rest.substr(0, semi);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        if (!directive.empty()) {
            std::string d(directive);
            // A trailing space or the exact name is required, so "script-src-elem" is not treated
            // as script-src.
            if (d == "script-src" || d.starts_with("script-src ")) {
                had_script_src = true;
                add_sources(d);
            }
            // Empty directives, as from ";;" or a trailing ";", are dropped, and the kept ones are
            // rejoined with "; ".
            if (!out.empty()) out += "; ";
            out += d;
        }
        // With no ";" left, substr(0, npos) has already taken the whole remainder.
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    // Without a script-src in the configuration, a new one holding 'self' and the hashes is
    // appended last.
    if (!had_script_src) {
        std::string d = "script-src";
        add_sources(d);
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

// ---- menus ------------------------------------------------------------------------------------

MenuItem MenuItem::item(std::string id, std::string text, bool enabled,
                        std::optional<std::string> accel) {
    // predefined stays None and submenu stays empty, so is_submenu() is false.
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    m.accelerator = std::move(accel);
    return m;
}

// The id stays empty, and the text may be empty, as for Separator.
MenuItem MenuItem::predefined_item(Predefined p, std::string text) {
    MenuItem m;
    m.predefined = p;
    m.text = std::move(text);
    return m;
}

// Setting submenu makes is_submenu() true even for an empty list.
MenuItem MenuItem::sub(std::string text, std::vector<MenuItem> items) {
    MenuItem m;
    m.text = std::move(text);
    m.submenu = std::move(items);
    return m;
}

// Always succeeds. The name titles the first submenu and fills three labels: "Notes" gives "About
// Notes", "Hide Notes" and "Quit Notes".
Result<Menu> Menu::default_menu(std::string_view app_name) {
    using P = Predefined;
    std::string name(app_name);
    Menu m;
    m.items.push_back(MenuItem::sub(
        name, {MenuItem::predefined_item(P::About, "About " + name),
               MenuItem::predefined_item(P::Separator), MenuItem::predefined_item(P::Services, "Services"),
               MenuItem::predefined_item(P::Separator),
               MenuItem::predefined_item(P::Hide, "Hide " + name),
               MenuItem::predefined_item(P::HideOthers, "Hide Others"),
               MenuItem::predefined_item(P::Separator),
               MenuItem::predefined_item(P::Quit, "Quit " + name)}));
    m.items.push_back(MenuItem::sub(
        "Edit", {MenuItem::predefined_item(P::Undo, "Undo"), MenuItem::predefined_item(P::Redo, "Redo"),
                 MenuItem::predefined_item(P::Separator), MenuItem::predefined_item(P::Cut, "Cut"),
                 MenuItem::predefined_item(P::Copy, "Copy"), MenuItem::predefined_item(P::Paste, "Paste"),
                 MenuItem::predefined_item(P::SelectAll, "Select All")}));
    m.items.push_back(
        MenuItem::sub("View", {MenuItem::predefined_item(P::Fullscreen, "Toggle Full Screen")}));
    m.items.push_back(MenuItem::sub(
        "Window", {MenuItem::predefined_item(P::Minimize, "Minimize"),
                   MenuItem::predefined_item(P::Maximize, "Zoom"),
                   MenuItem::predefined_item(P::Separator),
                   MenuItem::predefined_item(P::CloseWindow, "Close Window")}));
    return m;
}

// The pointer refers into this Menu and is valid only while it lives.
Result<std::vector<MenuItem>*> Menu::entries() { return &items; }

Result<void> Menu::remove_at(std::vector<MenuItem>& sub, size_t pos) {
    // Position must be below size: with 3 items, 2 is the last valid one and 3 is rejected.
    if (pos >= sub.size()) return std::unexpected("menu: no item at position " + std::to_string(pos));
    sub.erase(sub.begin() + static_cast<std::ptrdiff_t>(pos));
    return {};
}

Result<void> Menu::insert(std::vector<MenuItem>& sub, MenuItem item, size_t pos) {
    // Position may equal size to append: with 3 items, 3 appends and 4 is rejected.
    if (pos > sub.size()) return std::unexpected("menu: cannot insert at position " + std::to_string(pos));
    sub.insert(sub.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
    return {};
}

// ---- windows and the handle -------------------------------------------------------------------

Result<void> Window::show() const { return core_->backend->window_op(label_, WindowOp::Show); }
// Each operation passes the label to the backend's window_op and returns its result unchanged.
Result<void> Window::hide() const { return core_->backend->window_op(label_, WindowOp::Hide); }
Result<void> Window::unminimize() const {
    return core_->backend->window_op(label_, WindowOp::Unminimize);
}
Result<void> Window::set_focus() const {
    return core_->backend->window_op(label_, WindowOp::SetFocus);
}

// The Window holds only the core and label, so later operations depend on the backend's own
// lookup.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!core_->backend->has_window(label)) return std::nullopt;
    return Window(core_, std::string(label));
}

Result<void> AppHandle::emit(std::string_view event, const Json& payload) const {
    // No label means every target.
    return core_->emit_filtered(std::nullopt, event, payload);
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event,
                                const Json& payload, Delivery delivery) const {
    return core_->emit_filtered(std::string(label), event, payload, delivery);
}

Result<void> AppHandle::run_on_main_thread(std::function<void()> f) const {
    // When posting fails, f is not run and the error is returned.
    if (!core_->backend->post(std::move(f))) return std::unexpected("the event loop has ended");
    return {};
}

bool AppHandle::on_main_thread() const { return core_->backend->on_main_thread(); }

const std::any& AppHandle::state_any(std::type_index t) const {
    // Linear search by type. manage() stored a shared_ptr<T> in the std::any, which is what
    // state<T>() casts back to.
    for (auto& s : core_->states)
        if (s.type == t) return s.value;
    // Every state is registered before the application is built; reaching here is a bug.
    std::cerr << "state requested before it was registered\n";
    std::abort();
}

std::optional<std::filesystem::path> AppHandle::config_dir() const {
    std::filesystem::path base;
    // XDG_CONFIG_HOME counts only when absolute. Otherwise, with HOME=/home/u and identifier
    // "com.x", the result is /home/u/.config/com.x.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = std::filesystem::path(h) / ".config";
    } else {
        return std::nullopt;
    }
    return base / core_->ctx.identifier;
}

const Context& AppHandle::context() const { return core_->ctx; }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }

void AppHandle::on_open_urls(OpenUrlsListener listener) const {
    core_->add_open_urls_listener(std::move(listener));
}

void AppHandle::exit(int code) const { core_->backend->request_exit(code); }

void AppHandle::show_about(const AboutInfo& info) const { core_->backend->show_about(info); }

Result<status::ItemPtr> AppHandle::create_status_item(status::ItemSpec spec) const {
    return core_->backend->create_status_item(*this, std::move(spec));
}

void AppHandle::restart() const {
    // The flag is set before the exit request, so it is in place when the loop ends. The exit code
    // is 0.
    core_->restart_requested = true;
    core_->backend->request_exit(0);
}

// ---- responder and channels -----------------------------------------------------------------

Responder::Responder(Fn fn) : s_(std::make_shared<S>()) { s_->fn = std::move(fn); }

void Responder::resolve(Json value) const {
    // exchange returns the previous value, so only the first resolve or reject calls fn. A
    // default-constructed Responder ignores both.
    if (s_ && !s_->done.exchange(true)) s_->fn(true, std::move(value));
}

void Responder::reject(Json value) const {
    if (s_ && !s_->done.exchange(true)) s_->fn(false, std::move(value));
}

// An empty Responder counts as settled.
bool Responder::settled() const { return !s_ || s_->done.load(); }

static constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::optional<Channel> Channel::from_arg(const Invoke& call, const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (!s.starts_with(kChannelPrefix)) return std::nullopt;
    auto digits = std::string_view(s).substr(kChannelPrefix.size());
    // At most 9 digits keeps the id below one billion, so the uint32 arithmetic cannot overflow.
    // "__CHANNEL__:" alone or "__CHANNEL__:4a" gives none, and "__CHANNEL__:007" gives 7.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint32_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The caller's window and page load are kept, so messages return to the document that made the
    // call.
    return Channel(call.app, call.window_label, id, call.load);
}

bool Channel::send(const Json& message) const {
    // When the window has loaded another document since the call, the serials differ and nothing
    // is delivered.
    if (app_.core()->load_serial(label_) != load_.serial) return false;
    Json m = Json::object();
    m["kind"] = "channel";
    m["load"] = load_.token;
    m["id"] = id_;
    m["payload"] = message;
    return app_.core()->backend->deliver(label_, m);
}

std::string not_found_error(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string not_allowed_error(std::string_view command) {
    return std::string(command) + " not allowed by the window's access rules";
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
    // Example: ("open", "path", "missing") gives "invalid args `path` for command `open`:
    // missing".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(why);
}

// ---- builder and app --------------------------------------------------------------------------

Builder& Builder::menu(MenuBuilder b) {
    // Calling a setter again replaces its handler but still records another step.
    steps_.push_back("menu");
    menu_ = std::move(b);
    return *this;
}
Builder& Builder::on_menu_event(MenuHandler h) {
    steps_.push_back("menu-event");
    menu_handler_ = std::move(h);
    return *this;
}
Builder& Builder::plugin(Plugin p) {
    steps_.push_back("plugin:" + p.name);
    // Plugins accumulate, and each one adds its own "plugin:NAME" step.
    plugins_.push_back(std::move(p));
    return *this;
}
Builder& Builder::setup(SetupFn f) {
    steps_.push_back("setup");
    setup_ = std::move(f);
    return *this;
}
Builder& Builder::on_window_event(WindowHandler h) {
    steps_.push_back("window-event");
    window_handler_ = std::move(h);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
    steps_.push_back("invoke-handler");
    command_handler_ = std::move(h);
    return *this;
}

Result<App> Builder::build(Context ctx, std::unique_ptr<Backend> backend,
                           std::vector<std::string> args) {
    auto core = std::make_shared<AppCore>();
    core->ctx = std::move(ctx);
    core->backend = std::move(backend);
    core->args = std::move(args);
    // Copying the std::any copies the shared_ptr, so the App and the builder share the same state
    // objects.
    core->states = states_;
    core->menu_handler = menu_handler_;
    core->setup = setup_;
    core->window_handler = window_handler_;
    core->command_handler = command_handler_;
    AppHandle h(core);
    // Plugins start in the order they were added, each with its entry of the configuration.
    for (auto& p : plugins_) {
        // p refers into plugins_, so the builder's plugin also receives the config. When no entry
        // exists, the config is left as it was.
        if (auto it = core->ctx.plugins.find(p.name); it != core->ctx.plugins.end())
            p.config = it->second;
        if (p.init) {
            // The first failing init stops the build, and plugins initialised earlier are not
            // undone here.
            if (auto r = p.init(h, p.config); !r)
                return std::unexpected("plugin " + p.name + " failed to initialize: " + r.error());
        }
        // Only plugins whose init succeeded reach the core, in the order they were added.
        core->plugins.push_back(p);
    }
    // The menu builder runs after every plugin is initialised and before the backend's create.
    if (menu_) {
        auto m = menu_(h);
        if (!m) return std::unexpected(m.error());
        core->menu = std::move(*m);
    }
    if (auto r = core->backend->create(*core); !r) return std::unexpected(r.error());
    return App(core);
}

int App::run(RunHandler on_run_event) {
    // The handler is stored before the loop runs, so events raised during run reach it. Exit is
    // sent once, after the loop returns.
    core_->run_handler = std::move(on_run_event);
    int code = core_->backend->run(*core_);
    core_->run_event({RunEventKind::Exit});
    return code;
}

}  // namespace shell
