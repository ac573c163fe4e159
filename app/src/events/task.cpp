#include "events/task.hpp"

#include "auth.hpp"
#include "events/stream.hpp"
#include "tray/model.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace events {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kMePath = "/api/cli/me";

std::mutex timing_mu;
Timing current_timing;
std::mutex observer_mu;
std::function<void(std::string_view)> observer;

}  // namespace

Timing timing() {
    std::lock_guard lk(timing_mu);
    return current_timing;
}

void set_timing_for_tests(Timing t) {
    std::lock_guard lk(timing_mu);
    current_timing = t;
}

void set_log_observer_for_tests(std::function<void(std::string_view)> o) {
    std::lock_guard lk(observer_mu);
    observer = std::move(o);
}

void log(std::string_view line) {
    // One write per line, so lines of concurrent writers never interleave.
    std::string text(line);
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    std::lock_guard lk(observer_mu);
    if (observer) observer(line);
}

rt::Task<void> run(shell::AppHandle app) {
    ChangeCallback changed = [app] { (void)app.emit_to(kMainWindow, "account-changed", nullptr); };
    for (;;) {
        auto cycle = co_await follow(changed);
        if (!cycle) {
            log("events: http client: " + cycle.error());
            co_return;
        }
        // The stream stopped: has the session ended, or was it a passing refusal?
        auto me = co_await AuthState::get(std::string(kMePath));
        if (!me && (me.error() == "revoked" || me.error() == "signed_out")) {
            tray::update(app, std::nullopt);
            (void)app.emit_to(kMainWindow, "signed-out", shell::Json(me.error()));
            co_return;
        }
        co_await rt::sleep(timing().pause_after_check);
    }
}

void start(const shell::AppHandle& app) {
    auto task = rt::spawn([app]() { return run(app); });
    auto& st = app.state<EventsState>();
    std::lock_guard lk(st.mu);
    auto old = std::exchange(st.task, std::move(task));
    if (old) old->abort();
}

void stop(const shell::AppHandle& app) {
    auto& st = app.state<EventsState>();
    std::lock_guard lk(st.mu);
    auto old = std::exchange(st.task, std::nullopt);
    if (old) old->abort();
}

}  // namespace events
