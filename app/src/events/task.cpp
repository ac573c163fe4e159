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

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (U+0080..U+009F): some terminals read U+009B as an escape sequence.
            auto cc = static_cast<unsigned char>(text[++i]);
            out += "\\u{";
            out += kHex[cc >> 4];
            out += kHex[cc & 0xF];
            out += '}';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void log(std::string_view line) {
    // Lines carry text from the network (event names, error texts): escaped, so a server can
    // neither drive the terminal nor forge further lines. One write per line, so lines of
    // concurrent writers never interleave.
    std::string escaped = escape_controls(line);
    line = escaped;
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
    // A burst of changes tells the page no more than one would: it reads the account again.
    ChangeCallback changed = [app] {
        (void)app.emit_to(kMainWindow, "account-changed", nullptr, shell::Delivery::Latest);
    };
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
