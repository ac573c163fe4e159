// A backend without a display: a thread of its own plays the main thread, windows are records,
// and everything the program does to them (window operations, emitted events, messages to the
// page) is kept so tests can look at it.
#pragma once

#include "shell/core.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace shell::headless {

struct EmitRecord {
    std::string target;  // a window label, or "*" for every target
    std::string event;
    Json payload;
};

struct WindowRecord {
    std::string label;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    std::string title;
    double width = 0, height = 0, min_width = 0, min_height = 0;
};

class Backend final : public shell::Backend {
public:
    Result<void> create(AppCore& core) override;
    int run(AppCore& core) override;
    bool post(std::function<void()> f) override;
    bool on_main_thread() const override;
    bool has_window(std::string_view label) const override;
    Result<void> window_op(std::string_view label, WindowOp op) override;
    Result<Json> window_query(std::string_view label, std::string_view query) override;
    bool deliver(std::string_view label, const Json& message, Delivery delivery) override;
    void set_menu(const Menu& menu) override;
    void show_about(const AboutInfo& info) override;
    void request_exit(int code) override;
    Result<status::ItemPtr> create_status_item(const AppHandle& app,
                                               status::ItemSpec spec) override;

    // The status item as a tray would see it: whether one exists and is shown, and its menu as
    // built when it opens (on the main thread). `choose` picks an item of the last opened menu.
    struct StatusRecord {
        int created = 0;
        bool exists = false;
        bool visible = false;
        std::string tooltip;
        std::string class_name;
        int menu_changes = 0;  // how often the program said its menu changed
    };
    StatusRecord status_item() const;
    std::optional<status::Menu> open_status_menu();
    bool choose_status_item(size_t index);

    // Recorded effects (copies, safe from any thread).
    std::vector<std::pair<std::string, WindowOp>> window_ops() const;
    std::vector<std::pair<std::string, Json>> deliveries() const;
    std::optional<WindowRecord> window(std::string_view label) const;
    Menu menu() const;
    bool ready() const;
    std::vector<AboutInfo> abouts() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool exit_ = false;
    bool ended_ = false;
    bool ready_ = false;
    int code_ = 0;
    std::thread::id main_;
    std::vector<WindowRecord> windows_;
    std::vector<std::pair<std::string, WindowOp>> ops_;
    std::vector<std::pair<std::string, Json>> deliveries_;
    Menu menu_;
    std::vector<AboutInfo> abouts_;
    struct Status;
    std::weak_ptr<Status> status_;  // the program's slot owns the item
    int status_created_ = 0;
    std::optional<status::Menu> status_menu_;  // main thread only
};

// Runs a built application on a thread of its own (its main thread) and drives it like a user
// and a page would.
class Harness {
public:
    // `backend` must be the headless backend the app was built with.
    Harness(App app, Backend* backend, RunHandler on_run_event = nullptr);
    ~Harness();
    Harness(const Harness&) = delete;

    AppHandle handle() const { return app_.handle(); }
    Backend& backend() { return *backend_; }

    // A command call from the page of `label` (from the document with the token `load`); the
    // answer is {ok, value}.
    std::future<std::pair<bool, Json>> call(std::string command, Json args,
                                            std::string label = "main", bool local = true,
                                            std::string load = {});
    // The window `label` commits a new document, as a reload does.
    void page_loaded(const std::string& label);
    std::pair<bool, Json> call_sync(std::string command, Json args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

    void close_request(const std::string& label);
    void reopen();
    void menu_event(const std::string& id);
    void open_urls(std::vector<std::string> urls);
    // Waits until everything queued for the main thread so far has run.
    void drain();

    std::vector<EmitRecord> emits() const;
    // Waits until `pred` holds (checked after every emit and every 5 ms); false on time-out.
    bool wait_for(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    int stop();

private:
    App app_;
    Backend* backend_;
    RunHandler on_run_event_;
    std::thread thread_;
    std::promise<int> exit_code_;
    // Shared with the app's emit observer, which tasks may still call after the harness is gone.
    struct EmitLog {
        std::mutex mu;
        std::vector<EmitRecord> records;
    };
    std::shared_ptr<EmitLog> log_ = std::make_shared<EmitLog>();
    bool stopped_ = false;
};

}  // namespace shell::headless
