/*
 * Runs the program with no windowing system, for tests. Backend keeps windows, the menu, the
 * status item and every operation as plain records behind one mutex, and runs posted tasks in
 * order on the thread that called run. Harness starts the App on its own thread and waits until
 * the backend is ready. It then feeds the app page calls, close requests, reopen, menu and URL
 * events by posting tasks, and most of these are followed by drain so that the caller sees their
 * effects. Status menus are built and chosen on the run thread through promises, using a fixed
 * text measure so that results do not depend on fonts.
 */
#include "shell/headless/headless.hpp"

#include <cmath>

namespace shell::headless {

// Only windows marked for creation at start get a record; a missing minimum size becomes 0.
Result<void> Backend::create(AppCore& core) {
    std::lock_guard lk(mu_);
    for (auto& w : core.ctx.windows) {
        if (!w.create) continue;
        WindowRecord r;
        r.label = w.label;
        r.visible = w.visible;
        r.maximized = w.maximized;
        r.title = w.title;
        r.width = w.width;
        r.height = w.height;
        r.min_width = w.min_width.value_or(0);
        r.min_height = w.min_height.value_or(0);
        windows_.push_back(r);
    }
    menu_ = core.menu;
    return {};
}

int Backend::run(AppCore& core) {
    {
        std::lock_guard lk(mu_);
        // Recorded before core.ready, so on_main_thread answers true inside ready and in every
        // later task.
        main_ = std::this_thread::get_id();
    }
    core.ready();
    {
        std::lock_guard lk(mu_);
        // Set only after core.ready returns; Harness polls it to know the app has started.
        ready_ = true;
    }
    core.run_event({RunEventKind::Ready});
    for (;;) {
        std::function<void()> f;
        {
            std::unique_lock lk(mu_);
            // Wakes for new work or an exit request; tasks queued before the exit still run, and
            // the loop ends only when the queue is empty with exit set.
            cv_.wait(lk, [&] { return exit_ || !queue_.empty(); });
            if (queue_.empty() && exit_) break;
            f = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so a task may post more work or query the backend.
        f();
    }
    std::lock_guard lk(mu_);
    // From here post refuses work and returns false, so callers such as drain do not wait for a
    // task that would never run.
    ended_ = true;
    queue_.clear();
    return code_;
}

bool Backend::post(std::function<void()> f) {
    {
        std::lock_guard lk(mu_);
        if (ended_) return false;
        queue_.push_back(std::move(f));
    }
    cv_.notify_all();
    return true;
}

bool Backend::on_main_thread() const {
    std::lock_guard lk(mu_);
    return std::this_thread::get_id() == main_;
}

bool Backend::has_window(std::string_view label) const {
    std::lock_guard lk(mu_);
    for (auto& w : windows_)
        if (w.label == label) return true;
    return false;
}

Result<void> Backend::window_op(std::string_view label, WindowOp op) {
    std::lock_guard lk(mu_);
    for (auto& w : windows_) {
        if (w.label != label) continue;
        // Every operation on a known window is logged, even one that changes no state, such as
        // StartDragging.
        ops_.emplace_back(std::string(label), op);
        switch (op) {
            case WindowOp::Show: w.visible = true; break;
            case WindowOp::Hide: w.visible = false; w.focused = false; break;
            case WindowOp::Unminimize: w.minimized = false; break;
            case WindowOp::Minimize: w.minimized = true; break;
            // Focus follows visibility: a hidden window cannot take focus.
            case WindowOp::SetFocus: w.focused = w.visible; break;
            case WindowOp::ToggleMaximize: w.maximized = !w.maximized; break;
            case WindowOp::StartDragging: break;
        }
        return {};
    }
    return std::unexpected("window not found");
}

Result<Json> Backend::window_query(std::string_view label, std::string_view query) {
    std::lock_guard lk(mu_);
    for (auto& w : windows_) {
        if (w.label != label) continue;
        if (query == "is_visible") return Json(w.visible);
        if (query == "is_maximized") return Json(w.maximized);
        if (query == "is_minimized") return Json(w.minimized);
        if (query == "is_focused") return Json(w.focused);
        if (query == "title") return Json(w.title);
        // Queries the record cannot answer, such as sizes, fail by name; an unknown label fails as
        // not found.
        return std::unexpected("window query " + std::string(query) + " is not supported");
    }
    return std::unexpected("window not found");
}

// The delivery mode is ignored; each message to a known window is logged, and false means there is
// no such window.
bool Backend::deliver(std::string_view label, const Json& message, Delivery) {
    std::lock_guard lk(mu_);
    for (auto& w : windows_) {
        if (w.label != label) continue;
        deliveries_.emplace_back(std::string(label), message);
        return true;
    }
    return false;
}

void Backend::set_menu(const Menu& menu) {
    std::lock_guard lk(mu_);
    menu_ = menu;
}

void Backend::show_about(const AboutInfo& info) {
    std::lock_guard lk(mu_);
    abouts_.push_back(info);
}

std::vector<AboutInfo> Backend::abouts() const {
    std::lock_guard lk(mu_);
    return abouts_;
}

// Atomics let tests read the flags while the run thread changes them; alive drops to false when
// the last owner lets go.
struct Backend::Status final : status::StatusItem {
    AppHandle app;
    status::ItemSpec spec;
    std::atomic<bool> shown{true};
    std::atomic<bool> alive{true};
    std::atomic<int> changes{0};
    ~Status() override { alive = false; }
    void set_visible(bool v) override { shown = v; }
    bool visible() const override { return shown; }
    void menu_changed() override { ++changes; }
};

Result<status::ItemPtr> Backend::create_status_item(const AppHandle& app, status::ItemSpec spec) {
    auto item = std::make_shared<Status>();
    item->app = app;
    item->spec = std::move(spec);
    std::lock_guard lk(mu_);
    // Only a weak reference is kept: the caller owns the item, and a later creation replaces the
    // one tracked while the count still rises.
    status_ = item;
    ++status_created_;
    return item;
}

Backend::StatusRecord Backend::status_item() const {
    std::lock_guard lk(mu_);
    StatusRecord r;
    r.created = status_created_;
    // A freed item reports exists as false, while created still counts every creation.
    if (auto s = status_.lock()) {
        r.exists = true;
        r.visible = s->shown;
        r.tooltip = s->spec.tooltip;
        r.class_name = s->spec.class_name;
        r.menu_changes = s->changes;
    }
    return r;
}

std::optional<status::Menu> Backend::open_status_menu() {
    std::shared_ptr<Status> item;
    {
        std::lock_guard lk(mu_);
        item = status_.lock();
    }
    // A missing or hidden item opens no menu.
    if (!item || !item->shown) return std::nullopt;
    std::promise<std::optional<status::Menu>> p;
    auto f = p.get_future();
    // The menu is built on the run thread and the caller blocks on the future; the captures by
    // reference stay valid because f.get waits until the task has run.
    bool queued = post([&] {
        // A fixed measure: labels as wide as 0.6 em per byte and 1.25 em high, rounded up.
        auto measure = [](const std::string& text, const status::Font& f) {
            // For example "Quit" at size 10 measures ceil(0.6×10×4) = 24 wide by ceil(12.5) = 13
            // high.
            return status::Size{std::ceil(0.6 * f.size * double(text.size())),
                                std::ceil(1.25 * f.size)};
        };
        // Stored so that choose_status_item acts on the items of the menu opened last.
        status_menu_ = item->spec.methods.menu_needs_update(item->app, measure);
        p.set_value(status_menu_);
    });
    if (!queued) return std::nullopt;
    return f.get();
}

bool Backend::choose_status_item(size_t index) {
    std::shared_ptr<Status> item;
    {
        std::lock_guard lk(mu_);
        item = status_.lock();
    }
    if (!item) return false;
    std::promise<bool> p;
    auto f = p.get_future();
    bool queued = post([&] {
        // Fails for an index past the last opened menu, or when no menu has been opened yet.
        if (!status_menu_ || index >= status_menu_->items.size()) return p.set_value(false);
        const status::Item& chosen = status_menu_->items[index];
        auto& m = item->spec.methods;
        switch (chosen.action) {
            case status::Action::OpenMain:
                m.open_main(item->app);
                break;
            case status::Action::Quit:
                m.quit(item->app);
                break;
            case status::Action::Toggle:
                m.toggle(item->app, &chosen);
                break;
            // An item whose action is None is not chosen, and nothing runs.
            case status::Action::None:
                return p.set_value(false);
        }
        p.set_value(true);
    });
    // False also when the loop had ended and the task never ran.
    return queued && f.get();
}

void Backend::request_exit(int code) {
    {
        std::lock_guard lk(mu_);
        // Exit stops the loop only once the queue is empty, so tasks posted earlier finish first.
        exit_ = true;
        code_ = code;
    }
    cv_.notify_all();
}

std::vector<std::pair<std::string, WindowOp>> Backend::window_ops() const {
    std::lock_guard lk(mu_);
    return ops_;
}

std::vector<std::pair<std::string, Json>> Backend::deliveries() const {
    std::lock_guard lk(mu_);
    return deliveries_;
}

std::optional<WindowRecord> Backend::window(std::string_view label) const {
    std::lock_guard lk(mu_);
    for (auto& w : windows_)
        if (w.label == label) return w;
    return std::nullopt;
}

Menu Backend::menu() const {
    std::lock_guard lk(mu_);
    return menu_;
}

bool Backend::ready() const {
    std::lock_guard lk(mu_);
    return ready_;
}

// ---- harness ----------------------------------------------------------------------------------

Harness::Harness(App app, Backend* backend, RunHandler on_run_event)
    : app_(std::move(app)), backend_(backend), on_run_event_(std::move(on_run_event)) {
    // Every emit is appended to the shared log that emits() reads later.
    app_.handle().core()->emit_observer = [log = log_](const std::string& target,
                                                       const std::string& event, const Json& payload) {
        std::lock_guard lk(log->mu);
        log->records.push_back({target, event, payload});
    };
    auto fut = exit_code_.get_future();
    (void)fut;
    // App::run drives the backend's loop on this thread, which becomes the backend's main thread.
    thread_ = std::thread([this] {
        int code = app_.run(on_run_event_);
        exit_code_.set_value(code);
    });
    // Polls until core.ready has returned, then drains so the Ready run event and any work it
    // posted have finished.
    wait_for([this] { return backend_->ready(); });
    drain();
}

Harness::~Harness() { stop(); }

int Harness::stop() {
    // Repeated calls do nothing; the destructor calls it too.
    if (stopped_) return 0;
    stopped_ = true;
    backend_->request_exit(0);
    if (thread_.joinable()) thread_.join();
    return 0;
}

std::future<std::pair<bool, Json>> Harness::call(std::string command, Json args, std::string label,
                                                 bool local, std::string load) {
    auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto f = p->get_future();
    PageCall pc;
    pc.window_label = std::move(label);
    pc.local_origin = local;
    pc.command = std::move(command);
    pc.args = std::move(args);
    pc.load = std::move(load);
    // The responder fulfils the shared promise, which the lambda's copy keeps alive past this
    // call.
    pc.responder = Responder([p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
    auto core = app_.handle().core();
    // No drain here: the caller waits on the returned future instead.
    backend_->post([core, pc = std::move(pc)]() mutable { core->page_call(std::move(pc)); });
    return f;
}

void Harness::page_loaded(const std::string& label) {
    auto core = app_.handle().core();
    backend_->post([core, label] { core->page_loaded(label); });
}

std::pair<bool, Json> Harness::call_sync(std::string command, Json args,
                                         std::chrono::milliseconds limit) {
    auto f = call(std::move(command), std::move(args));
    // With no answer within the limit, the call reports failure with a harness message instead of
    // blocking.
    if (f.wait_for(limit) != std::future_status::ready) return {false, "harness: no answer in time"};
    return f.get();
}

void Harness::close_request(const std::string& label) {
    auto core = app_.handle().core();
    backend_->post([core, label] {
        WindowEvent ev{WindowEventKind::CloseRequested};
        core->window_event(label, ev);
        // Follows the GTK window's close: the window is hidden unless a handler prevented it.
        if (!ev.close_prevented) (void)core->backend->window_op(label, WindowOp::Hide);
    });
    drain();
}

void Harness::reopen() {
    auto core = app_.handle().core();
    backend_->post([core] { core->run_event({RunEventKind::Reopen}); });
    drain();
}

void Harness::menu_event(const std::string& id) {
    auto core = app_.handle().core();
    backend_->post([core, id] { core->menu_event(id); });
    drain();
}

void Harness::open_urls(std::vector<std::string> urls) {
    auto core = app_.handle().core();
    backend_->post([core, urls = std::move(urls)]() mutable { core->open_urls(std::move(urls)); });
    drain();
}

void Harness::drain() {
    std::promise<void> p;
    auto f = p.get_future();
    // A marker task queued behind all earlier work, so waiting on it means everything posted
    // before has run; once the loop has ended post fails and nothing is awaited.
    if (backend_->post([&p] { p.set_value(); })) f.wait();
}

std::vector<EmitRecord> Harness::emits() const {
    std::lock_guard lk(log_->mu);
    return log_->records;
}

bool Harness::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    // Checks the predicate every 5 ms until it holds or the limit has passed.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace shell::headless
