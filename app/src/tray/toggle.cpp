/*
 * Carries out a tool switch asked for from the status menu, then settles the held switch with the
 * engine's reply and tells the page.
 */
#include "tray/toggle.hpp"

#include "connect.hpp"
#include "tray/model.hpp"
#include "tray/window.hpp"

namespace tray {

namespace conn = corvanta_dudo_lib::connect;

// A failed call returns !on, the value the switch held before the click flipped it; a reply
// without a boolean status.enabled keeps the requested state.
bool confirmed_state(const shell::Result<shell::Json>& outcome, bool on) {
    if (!outcome) return !on;
    const auto& answer = *outcome;
    if (!answer.is_object()) return on;
    auto status = answer.find("status");
    if (status == answer.end() || !status->is_object()) return on;
    auto enabled = status->find("enabled");
    if (enabled == status->end() || !enabled->is_boolean()) return on;
    return enabled->get<bool>();
}

rt::Task<void> toggle(shell::AppHandle app, std::string id, bool on) {
    shell::Result<shell::Json> outcome;
    if (id == "claude" || id == "codex") {
        // The id is copied into the call so it is still there for storing the result and for the
        // main-thread step.
        std::string copy = id;
        outcome = co_await conn::set_agent(std::move(copy), on);
    } else {
        std::string copy = id;
        outcome = co_await conn::set_desktop_app(std::move(copy), on, std::nullopt);
    }
    set_enabled(app, id, confirmed_state(outcome, on));
    (void)app.emit_to(kMainWindow, kAppsChanged, nullptr);
    (void)app.run_on_main_thread([app, outcome = std::move(outcome), id, on] {
        // Success needs nothing more; a failure brings the window forward, and "app_running" also
        // sends the page the id and state for a restart.
        if (outcome) return;
        show_main_window(app);
        if (outcome.error() == "app_running") {
            shell::Json payload = shell::Json::object();
            payload["id"] = id;
            payload["on"] = on;
            (void)app.emit_to(kMainWindow, kAppRestart, payload);
        }
    });
}

}  // namespace tray
