/*
 * Handles HTTP for one connection at a time per thread. serve_connection reads requests in a loop,
 * first applies any injected fault registered for the path, passes an event-stream GET to
 * serve_events, which keeps the connection until the stream ends, and sends every other request
 * through route. route picks a handler by path: admin controls, the device sign-in start and poll
 * calls, key-checked account calls, the two gateway wire formats, and the HTML pages. Handlers
 * build a Response, which write_response sends as a whole message. All shared data is reached
 * through State methods, which take their own lock.
 */
#include "service/src/server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
// Boost 1.81's request parser trips GCC 12's maybe-uninitialized check in sanitizer builds.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cstdio>
#include <thread>

#include "service/src/gateway.hpp"
#include "service/src/pages.hpp"

namespace service {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

namespace {

// Headers listed here are set after the defaults in write_response, so they are added to the
// response or replace a default; the root redirect uses this for Location.
struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Response json(int status, const Json& body) {
    return {status, "application/json", body.dump(), {}};
}
// Wraps a code as {"error": code}; error(404, "not_found") sends {"error":"not_found"}.
Response error(int status, std::string_view code) {
    return json(status, {{"error", code}});
}
Response html(std::string body) {
    return {200, "text/html; charset=utf-8", std::move(body), {}};
}

// Decodes form encoding: '+' becomes a space and a '%' followed by two hex digits becomes that
// byte, so "a%2Fb+c" becomes "a/b c". A '%' that does not introduce a hex pair is copied as it
// stands.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits on '&' and then at the first '=' of each part, so "a=1=2" maps a to "1=2". A part with no
// '=' maps to an empty value, an empty part adds an empty key, and a repeated key keeps its last
// value.
std::map<std::string, std::string> parse_form(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto part = text.substr(0, amp);
        auto eq = part.find('=');
        if (eq == std::string_view::npos)
            out[url_decode(part)] = "";
        else
            out[url_decode(part.substr(0, eq))] = url_decode(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// The "Bearer " prefix must match exactly, including case; without it the x-api-key header is
// used. An empty result means no key was sent, and State::device_for_key never matches an empty
// key.
std::string bearer_key(const http::request<http::string_body>& req) {
    auto auth = req[http::field::authorization];
    if (auth.starts_with("Bearer ")) return std::string(auth.substr(7));
    auto api_key = req["x-api-key"];
    return std::string(api_key);
}

// An empty body counts as an empty object. Invalid JSON comes back as a discarded value rather
// than an exception, and that value is not an object, so callers that check is_object answer 400.
Json parse_body(const http::request<http::string_body>& req) {
    if (req.body().empty()) return Json::object();
    return Json::parse(req.body(), nullptr, false);
}

// Sends an HTTP/1.1 response (the 11) whose Content-Length is set by prepare_payload from the
// body; keep_alive decides whether the response tells the client the connection stays open.
void write_response(tcp::socket& socket, const Response& r, bool keep_alive,
                    beast::error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::server, "dudo-service");
    res.set(http::field::content_type, r.content_type);
    res.set(http::field::cache_control, "no-store");
    for (auto& [name, value] : r.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    res.body() = r.body;
    res.prepare_payload();
    http::write(socket, res, ec);
}

// Checks without waiting whether the client has gone. Hang-up or error flags answer at once;
// otherwise a readable socket is peeked for one byte, and a return of 0 means the client shut down
// its side. Data still pending counts as open and is left unread.
bool peer_closed(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Frames data as one HTTP chunk: size in hex, CRLF, data, CRLF, so 26 bytes start with "1a\r\n".
// Empty data would produce the terminating chunk, so callers pass only non-empty text; every SSE
// event and the comment are non-empty.
void write_chunk(tcp::socket& socket, std::string_view data, beast::error_code& ec) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk = size;
    chunk.append(data);
    chunk += "\r\n";
    boost::asio::write(socket, boost::asio::buffer(chunk), ec);
}

// Ends the event with a blank line, which separates events on the stream. Data "a\nb" under the
// name x becomes "event: x\ndata: a\ndata: b\n\n", and empty data still yields one "data: " line.
std::string sse_event(const Event& e) {
    std::string out = "event: " + e.name + "\n";
    std::string_view data = e.data;
    // Each line of the data is its own "data:" field.
    while (true) {
        auto nl = data.find('\n');
        out += "data: " + std::string(data.substr(0, nl)) + "\n";
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
    }
    return out + "\n";
}

// Keeps the connection as a chunked event stream until a write fails, State closes the stream, or
// the client hangs up. The head is written by hand because the body has no known length and says
// Connection: close, so the caller ends the connection after this returns.
void serve_events(tcp::socket& socket, const http::request<http::string_body>& req, State& state) {
    beast::error_code ec;
    auto device = state.device_for_key(bearer_key(req));
    if (!device) {
        write_response(socket, error(401, "invalid_key"), false, ec);
        return;
    }
    auto stream = state.open_stream(*device);
    std::string head =
        "HTTP/1.1 200 OK\r\nServer: dudo-service\r\nContent-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    // The first event is always "ready", carrying the device id, which tells the client the stream
    // is registered and the key was accepted.
    if (!ec) write_chunk(socket, sse_event({"ready", Json{{"deviceId", device->id}}.dump()}), ec);
    auto keepalive = state.options().keepalive;
    auto next_comment = Clock::now() + keepalive;
    while (!ec) {
        // Waits at most 250 ms, or less if a keepalive comment is due sooner: with 15000 ms
        // keepalive and 100 ms until the comment, the slice is 100 ms. Once the comment is overdue
        // the difference is negative and the max below clamps it to 0.
        auto slice = std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(250),
            std::chrono::duration_cast<std::chrono::milliseconds>(next_comment - Clock::now()));
        bool closed = false;
        auto events =
            state.wait_events(stream, std::max(slice, std::chrono::milliseconds(0)), &closed);
        for (auto& e : events) {
            write_chunk(socket, sse_event(e), ec);
            if (ec) break;
        }
        // Events queued before the stream was closed come back from the same wait_events call as
        // the closed flag and are written before leaving, so a revoked device still receives its
        // device.revoked event.
        if (ec || closed) break;
        if (Clock::now() >= next_comment) {
            // A line starting with ':' is an SSE comment that clients ignore; it only keeps
            // traffic flowing on an idle connection.
            write_chunk(socket, ":\n\n", ec);
            next_comment = Clock::now() + keepalive;
        }
        // Without this check a departed client would be noticed only when a later write failed,
        // which could be a full keepalive interval away.
        if (peer_closed(socket)) break;
    }
    // Always runs, so State stops delivering to this stream and list_devices and send_event stop
    // counting it.
    state.close_stream(stream);
    // The zero-length chunk ends the chunked body properly, but only if the socket is still
    // writable.
    if (!ec) boost::asio::write(socket, boost::asio::buffer(std::string_view("0\r\n\r\n")), ec);
}

// Every admin path, GET included, needs an object body; an empty body counts as an empty object.
// The text helper returns an empty string for a missing or non-string member, so a wrongly typed
// field reads the same as an absent one.
Response admin(const http::request<http::string_body>& req, std::string_view path, State& state) {
    Json body = parse_body(req);
    if (!body.is_object()) return error(400, "body must be a JSON object");
    auto text = [&](const char* key) {
        return body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                           : std::string();
    };
    if (req.method() == http::verb::get) {
        if (path == "/admin/devices") return json(200, state.list_devices());
        if (path == "/admin/codes") return json(200, state.list_codes());
        if (path == "/admin/gateway") return json(200, state.list_gateway());
        return error(404, "not_found");
    }
    if (req.method() != http::verb::post) return error(405, "method_not_allowed");
    if (path == "/admin/approve" || path == "/admin/deny" || path == "/admin/expire") {
        Json result = Json::object();
        // Dropping the seven characters of "/admin/" leaves "approve", "deny" or "expire", the
        // decision word State::decide expects.
        auto decision = std::string(path.substr(7));
        if (auto err = state.decide(text("userCode"), decision, text("email"), &result)) {
            // An unknown code is 404; any other refusal from decide, such as a code that is no
            // longer pending or an unknown user, is 409.
            return error(*err == "unknown_code" ? 404 : 409, *err);
        }
        return json(200, result);
    }
    if (path == "/admin/revoke") {
        if (!state.revoke(text("deviceId"))) return error(404, "unknown_device");
        return json(200, Json::object());
    }
    if (path == "/admin/usage") {
        if (auto err = state.set_usage(body)) return error(400, *err);
        return json(200, Json::object());
    }
    if (path == "/admin/user") {
        if (auto err = state.set_user(body)) return error(400, *err);
        return json(200, Json::object());
    }
    if (path == "/admin/event") {
        std::string name = text("event");
        if (name.empty()) return error(400, "event is required");
        std::string data;
        // Non-string data is serialised, so {"data": {"a": 1}} is sent as the text {"a":1}.
        if (body.contains("data"))
            data = body["data"].is_string() ? body["data"].get<std::string>() : body["data"].dump();
        // The returned count is the number of open streams matching the device id and email
        // filters, where an empty filter matches every stream.
        int n = state.send_event({name, data}, text("deviceId"), text("email"));
        return json(200, {{"delivered", n}});
    }
    if (path == "/admin/drop-streams") {
        return json(200, {{"dropped", state.drop_streams(text("deviceId"))}});
    }
    // Registers a fault applied by serve_connection before routing. A status of 0 means the fault
    // only delays the request, which is then handled normally; count defaults to 1, meaning one
    // request.
    if (path == "/admin/fault") {
        Fault f;
        f.path = text("path");
        if (f.path.empty()) return error(400, "path is required");
        f.remaining = body.value("count", 1);
        f.status = body.value("status", 0);
        f.body = text("body");
        f.content_type = body.contains("contentType") ? text("contentType") : "application/json";
        f.delay_ms = body.value("delayMs", 0);
        state.add_fault(f);
        return json(200, Json::object());
    }
    if (path == "/admin/faults/clear") {
        state.clear_faults();
        return json(200, Json::object());
    }
    return error(404, "not_found");
}

// The order of checks matters: admin paths come first; device start and poll need no key because
// they are how a key is obtained; every other /api/cli/ path needs a key before its own path is
// even checked.
Response route(const http::request<http::string_body>& req, std::string_view path,
               std::string_view query, State& state, const std::string& base_url) {
    auto method = req.method();
    if (path.starts_with("/admin/")) return admin(req, path, state);

    if (path == "/api/cli/device/start" && method == http::verb::post) {
        Json body = parse_body(req);
        std::string client = body.is_object() ? body.value("clientName", "") : "";
        return json(200, state.start_code(client, base_url));
    }
    if (path == "/api/cli/device/poll" && method == http::verb::post) {
        Json body = parse_body(req);
        if (!body.is_object() || !body.contains("deviceCode") || !body["deviceCode"].is_string()) {
            return error(400, "invalid_request");
        }
        // The status chosen by State::poll_code is passed through; a code still waiting answers
        // 400 with authorization_pending.
        auto answer = state.poll_code(body["deviceCode"]);
        return json(answer.status, answer.body);
    }
    if (path.starts_with("/api/cli/")) {
        auto device = state.device_for_key(bearer_key(req));
        if (!device) return error(401, "invalid_key");
        if (path == "/api/cli/me" && method == http::verb::get)
            return json(200, state.me(device->email));
        if (path == "/api/cli/usage" && method == http::verb::get) {
            // A days value is clamped to 1..90: "200" gives 90 and "0" gives 1. std::stoi accepts
            // a leading number, so "5x" gives 5, while "abc" throws and answers 400.
            int days = 30;
            auto form = parse_form(query);
            if (auto it = form.find("days"); it != form.end()) {
                try {
                    days = std::clamp(std::stoi(it->second), 1, 90);
                } catch (...) {
                    return error(400, "invalid_days");
                }
            }
            return json(200, state.usage(device->email, days));
        }
        if (path == "/api/cli/logout" && method == http::verb::post) {
            state.revoke(device->id);
            return json(200, Json::object());
        }
        return error(404, "not_found");
    }
    // Only POSTs to the three wire-format paths get model-style answers. Any other gateway request
    // with a valid key is recorded and answered with a JSON echo of its path; without a valid key
    // it gets the service's own 401.
    if (path.starts_with("/gateway/") || path == "/gateway") {
        auto device = state.device_for_key(bearer_key(req));
        bool messages = path == "/gateway/anthropic/v1/messages" ||
                        path == "/gateway/anthropic/v1/messages/count_tokens";
        bool responses = path == "/gateway/openai/v1/responses";
        if ((messages || responses) && method == http::verb::post) {
            gateway::Answer a;
            // A refused key is answered in the error shape of the format that was called, so the
            // calling tool can read it as a normal error from that API.
            if (!device) {
                a = messages ? gateway::anthropic_unauthorized() : gateway::openai_unauthorized();
            } else {
                state.record_gateway(
                    {std::string(req.method_string()), std::string(path), device->id});
                // Token counting is recorded but never counted as usage; only a 200 answer from
                // messages or responses adds to the user's spend.
                if (path.ends_with("/count_tokens")) {
                    a = gateway::count_tokens(req.body());
                } else {
                    a = messages ? gateway::messages(req.body()) : gateway::responses(req.body());
                    // Every answer a tool gets is spent from the month's budget.
                    if (a.status == 200) state.count_gateway_answer(device->email);
                }
            }
            return {a.status, a.content_type, std::move(a.body), {}};
        }
        if (!device) return error(401, "invalid_key");
        state.record_gateway({std::string(req.method_string()), std::string(path), device->id});
        return json(200, {{"ok", true}, {"gateway", "dudo-service"}, {"path", path}});
    }
    // The page acts for the first user in State and has no sign-in of its own, so every approval
    // made in the browser is made for that account.
    if (path == "/device") {
        std::string email = state.default_email();
        if (method == http::verb::post) {
            auto form = parse_form(req.body());
            std::string code = form["code"];
            // Any decision other than "deny", including a missing one, is treated as approval.
            std::string decision = form["decision"] == "deny" ? "deny" : "approve";
            // Every refusal from decide shows the same notice, and the page is then drawn from the
            // code's state after the decision.
            auto err = state.decide(code, decision, email, nullptr);
            std::string notice = err ? "This code has already been used or has expired."
                                 : decision == "deny"
                                     ? "Sign-in denied. The computer stays signed out."
                                     : "Approved. You can go back to Corvanta Dudo now.";
            return html(pages::device(state.find_code(code), code, email, notice));
        }
        auto form = parse_form(query);
        std::string code = form["code"];
        // Only the typed GET code is upper-cased, so a code typed in lower case still matches the
        // stored one; the POST form sends back the stored code from its hidden field.
        for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::optional<PendingCode> found;
        if (!code.empty()) found = state.find_code(code);
        return html(pages::device(found, code, email, ""));
    }
    if (path == "/") return {302, "text/plain", "", {{"Location", "/dashboard"}}};
    if (path == "/dashboard") {
        std::string email = state.default_email();
        Json devices = Json::array();
        // The dashboard lists only the devices of the first user, the same account the /device
        // page approves for.
        for (auto& d : state.list_devices())
            if (d["email"] == email) devices.push_back(d);
        return html(pages::dashboard(state.me(email), devices));
    }
    if (path == "/dashboard/usage") {
        std::string email = state.default_email();
        return html(pages::usage(state.me(email), state.usage(email, 30)));
    }
    if (path == "/dashboard/connect") return html(pages::connect(base_url));
    return error(404, "not_found");
}

}  // namespace

// Handles requests one after another on one connection. A new parser is made for each request
// because a Beast parser reads one message only, while the buffer is kept because it may already
// hold bytes of the next request. A body over 1 MiB makes the read fail and ends the connection.
void serve_connection(tcp::socket socket, State& state, std::string base_url) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        auto req = parser.release();
        std::string_view target = req.target();
        auto q = target.find('?');
        // The query is split from the path before routing, so "/device?code=AB" routes as
        // "/device" with the query "code=AB".
        std::string path(target.substr(0, q));
        std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));

        // Faults are checked before any routing, so they apply to admin paths and the event stream
        // too. A fault with a status replaces the answer entirely; one with status 0 only delays
        // the request.
        if (auto fault = state.take_fault(path)) {
            if (fault->delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
            if (fault->status != 0) {
                Response r{fault->status, fault->content_type, fault->body, {}};
                write_response(socket, r, req.keep_alive(), ec);
                if (ec || !req.keep_alive()) break;
                continue;
            }
        }
        // The event stream takes over the socket and sends Connection: close, so the connection
        // always ends after it.
        if (path == "/api/cli/events" && req.method() == http::verb::get) {
            serve_events(socket, req, state);
            break;
        }
        Response r;
        // An exception from any handler, such as a JSON member of the wrong type, becomes a 500
        // that carries the exception's message.
        try {
            r = route(req, path, query, state, base_url);
        } catch (const std::exception& e) {
            r = json(500, {{"error", "internal"}, {"message", e.what()}});
        }
        write_response(socket, r, req.keep_alive(), ec);
        if (ec || !req.keep_alive()) break;
    }
    // Errors from shutdown and close land in ec and are ignored; the connection ends either way.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace service
