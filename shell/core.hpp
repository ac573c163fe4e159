// The shell's core, shared by every backend: registered state, handlers, plugins, the page's
// command calls with their access check, event listeners and channels. Backends call into it;
// product code never sees it.
#pragma once

#include <map>

#include "shell/shell.hpp"

namespace shell {

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    Context ctx;
    std::unique_ptr<Backend> backend;
    std::vector<std::string> args;
    std::vector<Builder::StateSlot> states;
    Menu menu;
    MenuHandler menu_handler;
    std::vector<Plugin> plugins;
    SetupFn setup;
    WindowHandler window_handler;
    CommandHandler command_handler;
    RunHandler run_handler;

    // Observes every emit (target "*" for all), for tests and diagnostics.
    std::function<void(const std::string& target, const std::string& event, const Json& payload)>
        emit_observer;

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Called by the backend once the loop is ready (on the main thread): runs the setup step.
    // A failing setup stops the process with "Failed to setup app: " and the error's text.
    void ready();
    void page_call(PageCall call);
    // A new document has been committed in the window `label`: the listeners of the documents
    // before it go, and so do their channels.
    void page_loaded(std::string_view label);
    // How many documents the window `label` has committed; a channel made under another count
    // belongs to a document that is gone.
    std::uint64_t load_serial(std::string_view label);
    void menu_event(const std::string& id);
    void window_event(const std::string& label, WindowEvent& ev);
    void run_event(const RunEvent& ev);
    // URLs handed over by the platform (program started with a link, or a second launch).
    void open_urls(std::vector<std::string> urls);

    Result<void> emit_filtered(const std::optional<std::string>& label, std::string_view event,
                               const Json& payload, Delivery delivery = Delivery::Each);
    void add_open_urls_listener(OpenUrlsListener l);

    std::atomic<bool> restart_requested{false};
    std::vector<std::string> autostart_args;

private:
    struct Listener {
        std::uint32_t id;
        std::string event;
        std::string window_label;          // where the page that listens lives
        std::optional<std::string> target;  // none: any target
        std::uint32_t channel;
        std::string load;  // the listening document's token, carried on each delivery
    };
    std::mutex mu_;
    std::vector<Listener> listeners_;
    std::uint32_t next_listener_ = 1;
    std::map<std::string, std::uint64_t, std::less<>> loads_;  // by window label
    std::vector<std::vector<std::string>> early_urls_;
    std::vector<OpenUrlsListener> url_listeners_;
};

}  // namespace shell
