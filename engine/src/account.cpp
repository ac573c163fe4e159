#include "engine/src/account.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "engine/src/agents.hpp"
#include "engine/src/http.hpp"
#include "engine/src/session.hpp"

namespace engine::account {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The caller holds our standard input open for as long as it wants the sign-in; end of file
// (or a hang-up) means it gave up. Data written to it is read and ignored.
class StdinWatch {
  public:
    // Waits up to `span`; true when standard input has ended.
    bool ended_within(milliseconds span) {
        if (ended_) return true;
        auto until = Clock::now() + span;
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            pollfd p{STDIN_FILENO, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
            if (n < 0) {
                if (errno == EINTR) continue;
                return ended_ = true;
            }
            if (n == 0) return false;
            if (p.revents & POLLNVAL) return ended_ = true;
            char buf[512];
            auto got = ::read(STDIN_FILENO, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return ended_ = true;
            if (left.count() <= 0) return false;
        }
    }

  private:
    bool ended_ = false;
};

// Runs one request on its own thread so that the end of standard input is noticed while the
// request is still waiting; none when the input ended first (the thread is left behind, and the
// process ends right after).
template <class T>
std::optional<T> unless_cancelled(StdinWatch& watch, std::function<T()> work) {
    std::packaged_task<T()> task(std::move(work));
    auto future = task.get_future();
    std::thread(std::move(task)).detach();
    while (future.wait_for(0s) != std::future_status::ready) {
        if (watch.ended_within(25ms)) return std::nullopt;
    }
    return future.get();
}

std::string client_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "Computer";
    return host;
}

// The poll interval that tests may set in place of the service's first one.
std::optional<milliseconds> interval_override() {
    if (const char* v = std::getenv("CORVANTALINK_POLL_INTERVAL_MS")) {
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && ms > 0) return milliseconds(ms);
    }
    return std::nullopt;
}

milliseconds interval_from(const Json& body, milliseconds fallback) {
    if (body.is_object() && body.contains("interval") && body["interval"].is_number()) {
        double seconds = body["interval"].get<double>();
        // Bounded before the conversion: a huge value does not fit the integer it becomes.
        if (std::isfinite(seconds) && seconds > 0) {
            return milliseconds(static_cast<long>(std::clamp(seconds * 1000, 50.0, 60000.0)));
        }
    }
    return fallback;
}

std::string string_member(const Json& j, const char* name) {
    return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>()
                                                                    : "";
}

// This device can no longer use the gateway: the user signs out, or the service itself answered
// that the key is revoked or unknown (never a network failure, which says nothing about the key).
// The tools go back to the user's own setup. `revoked_key` is the key the service refused; a
// sign-in that has replaced it since keeps its tools.
void session_ended(std::optional<std::string> revoked_key = std::nullopt) {
    agents::turn_all_off(std::move(revoked_key));
}

constexpr std::string_view me_path = "/api/cli/me";

Result<Json> read_me(const session::Session& s) {
    return http::call_json({"GET", s.web_url, std::string(me_path), std::nullopt, s.device_key});
}

// An account call whose answer says the key is dead ends the session's tool switches. A 401 or
// 403 on any other path may be that path's own refusal: only the account read, which every
// device key may make, tells whether the key itself is refused.
Result<Json> call_with_key(const session::Session& s, http::Request request) {
    auto res = http::send(request);
    if (res && (res->status == 401 || res->status == 403) && request.target != me_path) {
        auto me = read_me(s);
        if (!me && me.error() != "revoked") {
            std::cerr << "corvantalink-engine: " << request.target << " answered " << res->status
                      << " and the account could not be read: " << me.error() << '\n';
        }
        if (me || me.error() != "revoked")
            return std::unexpected(http::status_code(res->status, false));
    }
    auto answer = http::read_json(res, !request.bearer.empty());
    if (!answer && answer.error() == "revoked") {
        session_ended(s.device_key);
        // A revoked key is of no use to anyone: it leaves the keyring too.
        session::forget_key(s.device_key);
    }
    return answer;
}

// The final answer of a poll: an approved device (its session, and the account when the poll
// gave it), an error code, or "keep waiting".
struct PollStep {
    enum { wait, slow_down, approved, done } kind = wait;
    Result<Json> answer = Json();
    Json body;
    session::Session session;
};

PollStep read_poll(const Result<http::Response>& res, const std::string& web_url) {
    if (!res) return {PollStep::done, std::unexpected(res.error()), {}};
    Json body = Json::parse(res->body, nullptr, false);
    if (res->status == 429) return {PollStep::done, std::unexpected("http_429"), {}};
    if (res->status >= 500)
        return {PollStep::done, std::unexpected(http::status_code(res->status, false)), {}};
    if (res->status >= 200 && res->status <= 299) {
        std::string key = string_member(body, "deviceKey");
        std::string id = string_member(body, "deviceId");
        // A key the session could not be read back with would sign in to nothing.
        if (body.is_discarded() || !session::usable_key(key) || id.empty()) {
            return {PollStep::done, std::unexpected("invalid_response"), {}};
        }
        Json me = body.contains("me") && body["me"].is_object() ? body["me"] : Json();
        return {PollStep::approved, std::move(me), {}, session::Session{web_url, id, key}};
    }
    if (body.is_discarded()) return {PollStep::done, std::unexpected("invalid_response"), {}};
    std::string code = string_member(body, "error");
    if (code == "authorization_pending") return {PollStep::wait, Json(), body};
    if (code == "slow_down") return {PollStep::slow_down, Json(), body};
    if (code == "expired_token" || code == "invalid_grant")
        return {PollStep::done, std::unexpected("expired"), {}};
    if (code == "access_denied") return {PollStep::done, std::unexpected("denied"), {}};
    if (code == "no_organization") return {PollStep::done, std::unexpected("no_organization"), {}};
    return {PollStep::done, std::unexpected(http::status_code(res->status, false)), {}};
}

// The end of an approved sign-in. The session is kept, and tools already on get the new key, only
// once the account has been read with it; input that ends on the way still cancels, and leaves
// no session behind.
Result<Json> finish_sign_in(StdinWatch& watch, const session::Session& s, Json me) {
    if (me.is_null()) {
        auto read = unless_cancelled<Result<Json>>(watch, [s] { return read_me(s); });
        if (!read) return std::unexpected("cancelled");
        if (!*read) return std::unexpected(read->error());
        if (!(*read)->is_object()) return std::unexpected("invalid_response");
        me = **read;
    }
    // Storing in the keyring may wait long (a prompt, a stuck keyring); the files are written
    // after it only if the caller still wants the sign-in.
    auto store = unless_cancelled<session::Store>(watch, [s] { return session::store_key(s); });
    if (!store || watch.ended_within(std::chrono::milliseconds(0)))
        return std::unexpected("cancelled");
    if (auto saved = session::save_files(s, *store); !saved) return std::unexpected(saved.error());
    agents::refresh_key(s);
    return Json{{"me", me}};
}

}  // namespace

Result<Json> login() {
    StdinWatch watch;
    const std::string web_url = session::web_url_from_environment();
    Json start_body = {{"clientName", client_name()}};
    // Requests capture copies: a cancelled one may outlive this frame for a moment.
    auto started = unless_cancelled<Result<Json>>(watch, [web_url, body = start_body.dump()] {
        return http::call_json({"POST", web_url, "/api/cli/device/start", body, ""});
    });
    if (!started) return std::unexpected("cancelled");
    if (!*started) return std::unexpected(started->error());
    const Json& start = **started;
    std::string device_code = string_member(start, "deviceCode");
    std::string user_code = string_member(start, "userCode");
    std::string url = string_member(start, "verificationUrlComplete");
    if (url.empty()) url = string_member(start, "verificationUrl");
    if (device_code.empty() || user_code.empty() || url.empty())
        return std::unexpected("invalid_response");
    print_line({{"event", "pending"}, {"userCode", user_code}, {"verificationUrl", url}});

    milliseconds interval = interval_override().value_or(interval_from(start, 5s));
    std::optional<Clock::time_point> expires;
    if (start.contains("expiresIn") && start["expiresIn"].is_number() &&
        start["expiresIn"].get<double>() > 0) {
        // A code lives minutes; a longer life is cut to a day so the deadline cannot overflow.
        double seconds = std::min(start["expiresIn"].get<double>(), 24.0 * 3600);
        expires = Clock::now() + milliseconds(static_cast<long>(seconds * 1000));
    }
    Json poll_body = {{"deviceCode", device_code}};
    for (;;) {
        if (watch.ended_within(interval)) return std::unexpected("cancelled");
        auto res =
            unless_cancelled<Result<http::Response>>(watch, [web_url, body = poll_body.dump()] {
                return http::send({"POST", web_url, "/api/cli/device/poll", body, ""});
            });
        if (!res) return std::unexpected("cancelled");
        auto step = read_poll(*res, web_url);
        if (step.kind == PollStep::approved)
            return finish_sign_in(watch, step.session, std::move(*step.answer));
        if (step.kind == PollStep::done) return step.answer;
        if (step.kind == PollStep::slow_down) {
            // The service may name the new interval; otherwise back off by five seconds.
            auto named = interval_from(step.body, milliseconds(0));
            interval = named > interval ? named : interval + 5s;
        }
        // The code cannot be approved any more; the service would say so on the next poll.
        if (expires && Clock::now() >= *expires) return std::unexpected("expired");
    }
}

Result<Json> whoami() {
    auto s = session::load();
    if (!s) return std::unexpected(s.error());
    if (!*s) return Json::object();
    auto me = call_with_key(
        **s, {"GET", (*s)->web_url, std::string(me_path), std::nullopt, (*s)->device_key});
    if (!me) return std::unexpected(me.error());
    // The window takes any `me` for a signed-in account.
    if (!me->is_object()) return std::unexpected("invalid_response");
    return Json{{"me", *me}};
}

Result<Json> api_get(const std::string& path) {
    if (!path.starts_with("/")) return std::unexpected(failed("the path must begin with /"));
    // The path goes into the request line as it is: nothing that could end or split it.
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7f)
            return std::unexpected(failed("the path holds a space or control character"));
    }
    auto s = session::load();
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::unexpected("signed_out");
    auto body = call_with_key(**s, {"GET", (*s)->web_url, path, std::nullopt, (*s)->device_key});
    if (!body) return std::unexpected(body.error());
    return Json{{"body", *body}};
}

Result<Json> logout() {
    auto s = session::load();
    // A key the keyring cannot give now cannot be revoked; signing out goes on all the same.
    if (!s)
        std::cerr << "corvantalink-engine: could not read the device key: " << s.error() << '\n';
    // The session ends first: a switch that has not taken the tools' lock by then finds no session
    // and turns nothing on, so nothing can point at the gateway once the tools are off.
    auto removed = session::remove();
    // The agents go back to the user's own accounts whatever the service says; one that cannot
    // (its settings no longer parse) is left as it is rather than keep this computer signed in.
    session_ended();
    bool revoked = false;
    if (s && *s) {
        const auto& current = **s;
        auto res =
            http::call_json({"POST", current.web_url, "/api/cli/logout", "{}", current.device_key});
        // An already revoked key is as good as revoked now.
        revoked = res.has_value() || res.error() == "revoked";
        if (!revoked)
            std::cerr << "corvantalink-engine: could not revoke the device: " << res.error()
                      << '\n';
    }
    if (!removed) return std::unexpected(removed.error());
    return Json{{"signedOut", true}, {"deviceRevoked", revoked}};
}

}  // namespace engine::account
