#include "auth.hpp"

#include "engine.hpp"
#include "events/task.hpp"
#include "tray/model.hpp"
#include "tray/window.hpp"
#include "urls.hpp"

#include <array>

namespace {

using shell::Json;
template <class T>
using Result = shell::Result<T>;
namespace asio = rt::asio;

constexpr std::string_view kApiPrefix = "/api/";
constexpr size_t kReadBuffer = 8 * 1024;
// What a line of the login engine's output that is not UTF-8 fails with (as the system's
// line readers put it).
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

Result<Json> fail(std::string text) { return std::unexpected(std::move(text)); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path the page may read: under "/api/" and staying there however the request's path is
// resolved, so no segment is "." or ".." (percent-encoded or not) and none hides a slash or a
// backslash that a server could read as one. A request's path never carries a fragment, and the
// engine would send a "#…" to the server as it is, so a "#" anywhere is refused.
bool api_path_allowed(std::string_view path) {
    if (!path.starts_with(kApiPrefix) || path.find('#') != std::string_view::npos) return false;
    path = path.substr(0, path.find('?'));
    path.remove_prefix(1);
    while (true) {
        auto end = path.find('/');
        std::string_view raw = path.substr(0, end);
        std::string segment;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                hex_value(raw[i + 2]) >= 0) {
                segment += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                i += 2;
            } else {
                segment += raw[i];
            }
        }
        if (segment == "." || segment == ".." || segment.find_first_of("/\\") != std::string::npos)
            return false;
        if (end == std::string_view::npos) return true;
        path.remove_prefix(end + 1);
    }
}

// Reads and drops output until its end, so an engine that keeps writing after its answer never
// blocks on a full pipe while it is waited for.
rt::Task<void> drain(asio::readable_pipe& pipe) {
    std::array<char, kReadBuffer> sink;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// Waits for the engine to exit; its status and a failure to wait are of no interest.
rt::Task<void> wait_for_exit(rt::Child& child) {
    using namespace asio::experimental::awaitable_operators;
    auto done = co_await (child.wait() || drain(*child.stdout_pipe()));
    if (done.index() == 1) (void)co_await child.wait();
}

// One line of the login engine's output. None: read on; else the sign-in's result.
struct LineReader {
    std::function<void(const PendingSignIn&)> on_pending;
    bool pending_sent = false;

    std::optional<Result<Json>> line(std::string_view text) {
        auto trimmed = engine::trim_start_unicode(text);
        if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
        auto answer = engine::parse(text);
        if (!answer) return fail(answer.error());
        const Json& a = *answer;
        if (a.is_object()) {
            auto ev = a.find("event");
            if (ev != a.end() && ev->is_string() && ev->get_ref<const std::string&>() == "pending") {
                auto member = [&](const char* key) {
                    auto it = a.find(key);
                    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
                };
                if (!pending_sent) {
                    pending_sent = true;
                    if (on_pending) on_pending(PendingSignIn{member("userCode"), member("verificationUrl")});
                }
                return std::nullopt;
            }
            auto me = a.find("me");
            if (me != a.end()) return Result<Json>(*me);
        }
        return fail("signed_out");
    }
};

}  // namespace

rt::Task<Result<Json>> AuthState::sign_in(std::function<void(const PendingSignIn&)> on_pending) {
    std::vector<std::string> args{"login"};
    auto cmd = engine::command(args);
    if (!cmd) co_return fail(cmd.error());
    cmd->in = rt::Stdio::Pipe;
    auto child = rt::Child::spawn(co_await asio::this_coro::executor, *cmd);
    if (!child) co_return fail("engine: " + child.error());
    {
        std::optional<rt::UniqueFd> replaced;
        {
            std::lock_guard lk(mu);
            replaced = std::exchange(login_stdin, child->take_stdin());
        }
        // `replaced` closes here: an older login engine sees the end of its input.
    }

    auto& out = *child->stdout_pipe();
    LineReader reader{std::move(on_pending)};
    std::vector<char> buf(kReadBuffer);
    std::string partial;
    std::optional<Result<Json>> result;
    // Handles one line; false when the output cannot be read as lines of text.
    auto take_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!urls::valid_utf8(line)) return false;
        result = reader.line(line);
        return true;
    };
    bool unreadable = false;
    bool overlong = false;
    std::string read_error;
    while (!result) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec == asio::error::eof) {
            if (!partial.empty() && !take_line(partial)) unreadable = true;
            break;
        }
        if (ec) {
            read_error = rt::system_text(ec.value());
            break;
        }
        std::string_view chunk(buf.data(), n);
        while (!result && !unreadable && !overlong) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                // A line without end is not an answer the engine could give: stop before it
                // fills memory.
                if (partial.size() + chunk.size() > engine::kMaxAnswerLine) overlong = true;
                else partial.append(chunk);
                break;
            }
            bool ok;
            if (partial.empty()) {
                ok = take_line(chunk.substr(0, nl));
            } else {
                partial.append(chunk.substr(0, nl));
                ok = take_line(partial);
                partial.clear();
            }
            if (!ok) unreadable = true;
            chunk.remove_prefix(nl + 1);
        }
        if (unreadable || overlong) break;
    }
    if (unreadable) read_error = std::string(kNotUtf8);
    if (overlong) read_error = "unreadable answer";
    if (!read_error.empty()) {
        child->kill();
        co_return fail("engine: " + read_error);
    }
    co_await wait_for_exit(*child);
    if (!result) co_return fail("engine: no answer");
    co_return std::move(*result);
}

void AuthState::cancel_sign_in() {
    std::optional<rt::UniqueFd> taken;
    {
        std::lock_guard lk(mu);
        taken.swap(login_stdin);
    }
    // `taken` closes here, outside the lock.
}

rt::Task<Result<Json>> AuthState::get(std::string path) {
    std::vector<std::string> args{"api-get", std::move(path)};
    auto answer = co_await engine::call(args);
    if (!answer) co_return fail(answer.error());
    if (answer->is_object()) {
        auto body = answer->find("body");
        if (body != answer->end()) co_return *body;
    }
    co_return Json(nullptr);
}

namespace auth {

Json pending_message(const PendingSignIn& p) {
    Json m = Json::object();
    m["userCode"] = p.userCode;
    m["verificationUrl"] = p.verificationUrl;
    return m;
}

rt::Task<Result<Json>> sign_in(shell::AppHandle app, shell::Channel on_pending) {
    std::function<void(const PendingSignIn&)> send = [on_pending](const PendingSignIn& p) {
        (void)on_pending.send(pending_message(p));  // a page that is gone just misses the code
    };
    auto me = co_await app.state<AuthState>().sign_in(std::move(send));
    if (!me) co_return me;
    events::start(app);
    tray::show_main_window(app);
    co_return me;
}

rt::Task<Result<Json>> restore_session(shell::AppHandle app) {
    std::vector<std::string> args{"whoami"};
    auto answer = co_await engine::call(args);
    std::optional<Json> me;
    if (answer && answer->is_object()) {
        if (auto it = answer->find("me"); it != answer->end()) me = *it;
    }
    if (!answer && answer.error() == "revoked") {
        events::stop(app);
        tray::update(app, std::nullopt);
    }
    // A service that cannot be reached, or a keyring that is locked or slow, does not end the
    // session: follow it once it is back (the stream reads the key again on each try).
    if (me || (!answer && (answer.error().starts_with("network") || answer.error().starts_with("keychain_"))))
        events::start(app);
    if (!answer) co_return fail(answer.error());
    co_return me ? std::move(*me) : Json(nullptr);
}

rt::Task<Result<Json>> sign_out(shell::AppHandle app) {
    events::stop(app);
    std::vector<std::string> args{"logout"};
    auto answer = co_await engine::call(args);
    if (!answer) co_return fail(answer.error());
    tray::update(app, std::nullopt);
    co_return Json(nullptr);
}

rt::Task<Result<Json>> api_get(shell::AppHandle app, std::string path) {
    if (!api_path_allowed(path)) co_return fail("invalid_path");
    auto body = co_await AuthState::get(std::move(path));
    if (!body && body.error() == "revoked") {
        events::stop(app);
        tray::update(app, std::nullopt);
    }
    co_return body;
}

}  // namespace auth
