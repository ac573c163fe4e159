/*
 * Sends one HTTP/1.1 request per call over a fresh connection, plain or TLS, and turns the result
 * into a Response or one of the engine's failure codes. send parses the base URL, then runs
 * resolve, connect, an optional TLS handshake and exchange as one coroutine on a private
 * io_context. A single steady timer races that coroutine. Both the timer and the coroutine write
 * into a shared Outcome, and the flags left there after io.run returns decide the code. read_json
 * and call_json then map the status and body onto a Json value or a code.
 */
#include "engine/src/http.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>

namespace engine::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A response body over 8 MiB makes the parser fail the read, which send reports as
// "invalid_response".
constexpr std::size_t body_limit = 8 * 1024 * 1024;

// Why a request failed, decided after the fact from what happened.
struct Outcome {
    // Each flag is set by the step that can cause it. send checks them in the order done,
    // timed_out, tls_failed, protocol_failed, so a timeout outranks whatever error the
    // cancellation produced.
    bool timed_out = false;
    bool tls_failed = false;
    bool protocol_failed = false;
    // Set only once a full response has been parsed; it also keeps the deadline handler from
    // closing the socket afterwards.
    bool done = false;
    // Holds the caught exception's text; send never puts it into the returned code.
    std::string detail;
};

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const Request& req, const Url& url, Response& out,
                               Outcome& outcome) {
    // The URL's base path is prefixed to the target: base "/api" and target "/cli/me" give
    // "/api/cli/me".
    std::string target = url.path + req.target;
    bhttp::request<bhttp::string_body> message{bhttp::string_to_verb(req.method), target, 11};
    // The port is left out of Host only when it is the scheme's default. https on 443 sends "h",
    // https on 8443 sends "h:8443", and host "::1" on 8443 sends "[::1]:8443".
    bool default_port = (url.tls && url.port == "443") || (!url.tls && url.port == "80");
    // An IPv6 literal keeps its brackets in the Host header, or its colons would read as a port.
    std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    message.set(bhttp::field::host, default_port ? host : host + ":" + url.port);
    message.set(bhttp::field::user_agent, "corvantalink-engine");
    message.set(bhttp::field::accept, "application/json");
    if (!req.bearer.empty()) message.set(bhttp::field::authorization, "Bearer " + req.bearer);
    if (req.json_body) {
        message.set(bhttp::field::content_type, "application/json");
        message.body() = *req.json_body;
    }
    // Asks for Connection: close, since each send opens its own connection and reads one response.
    message.keep_alive(false);
    // Sets Content-Length from the body, or leaves no body for a request without one.
    message.prepare_payload();
    co_await bhttp::async_write(stream, message, asio::use_awaitable);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(body_limit);
    auto [ec, n] =
        co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
        // Anything the parser rejects means the other side does not speak HTTP to us.
        if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream) {
            // Errors in the HTTP parser's category mark a malformed reply, except end_of_stream
            // (the connection closed before a full response). That case and socket errors stay
            // plain network errors.
            outcome.protocol_failed = true;
        }
        // Rethrown so the coroutine ends and the co_spawn handler records its text.
        throw boost::system::system_error(ec);
    }
    out.status = static_cast<int>(parser.get().result_int());
    out.body = std::move(parser.get().body());
    outcome.done = true;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    Url url;
    if (text.starts_with("https://")) {
        url.tls = true;
        text.remove_prefix(8);
    } else if (text.starts_with("http://")) {
        text.remove_prefix(7);
    } else {
        return std::unexpected("network_bad_url");
    }
    auto slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    // Every trailing slash is dropped afterwards, so a base of "/" becomes empty.
    url.path = slash == std::string_view::npos ? "" : std::string(text.substr(slash));
    while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
    // User info (any '@') is refused.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return std::unexpected("network_bad_url");
    }
    if (authority.front() == '[') {  // IPv6 literal
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("network_bad_url");
        url.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        // After the closing bracket, only ":port" or nothing may follow.
        if (!authority.empty() && authority.front() != ':')
            return std::unexpected("network_bad_url");
        url.port = authority.empty() ? "" : std::string(authority.substr(1));
    } else {
        // The last colon splits host from port; with no colon the whole authority is the host.
        // "h:" leaves an empty port, which then takes the scheme's default.
        auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        url.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
    }
    if (url.port.empty()) url.port = url.tls ? "443" : "80";
    // The port must be all digits, so "h:x" is refused.
    if (url.host.empty() || url.port.find_first_not_of("0123456789") != std::string::npos) {
        return std::unexpected("network_bad_url");
    }
    return url;
}

std::chrono::milliseconds default_timeout() {
    if (const char* v = std::getenv("CORVANTALINK_HTTP_TIMEOUT_MS")) {
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        // The whole value must be a positive decimal number. "1500" gives 1.5 s, while "0", "-5"
        // or "15s" fall back to 30 seconds.
        if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::seconds(30);
}

Result<Response> send(const Request& req, std::chrono::milliseconds timeout) {
    auto url = parse_url(req.base_url);
    if (!url) return std::unexpected(url.error());

    asio::io_context io;
    tcp::resolver resolver(io);
    // Peers are checked against the system's default trust store; the host-name match is added in
    // run.
    asio::ssl::context tls_context(asio::ssl::context::tls_client);
    tls_context.set_default_verify_paths();
    tls_context.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> tls_stream(io, tls_context);
    beast::tcp_stream plain_stream(io);
    // Both branches name a tcp_stream, so the deadline and the connect step work on whichever
    // stream carries this request.
    auto& socket_layer = url->tls ? beast::get_lowest_layer(tls_stream) : plain_stream;

    Response response;
    Outcome outcome;

    // One deadline for the whole exchange: resolving, connecting, TLS, writing and reading.
    asio::steady_timer deadline(io, timeout);
    // A cancelled timer (ec set) or a finished exchange does nothing. Otherwise, cancelling the
    // resolver and closing the socket make the pending operation fail, which ends the coroutine.
    deadline.async_wait([&](beast::error_code ec) {
        if (ec || outcome.done) return;
        outcome.timed_out = true;
        resolver.cancel();
        beast::error_code ignored;
        socket_layer.socket().close(ignored);
    });

    auto run = [&]() -> asio::awaitable<void> {
        auto endpoints = co_await resolver.async_resolve(url->host, url->port, asio::use_awaitable);
        co_await socket_layer.async_connect(endpoints, asio::use_awaitable);
        if (url->tls) {
            // Set before SNI and the handshake, so any failure in them, including a certificate
            // that does not match the host, reports "network_tls". It is cleared once the
            // handshake succeeds.
            outcome.tls_failed = true;
            // Sends the host name as SNI.
            if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url->host.c_str())) {
                throw boost::system::system_error(asio::error::invalid_argument);
            }
            tls_stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
            co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::use_awaitable);
            outcome.tls_failed = false;
            co_await exchange(tls_stream, req, *url, response, outcome);
        } else {
            co_await exchange(plain_stream, req, *url, response, outcome);
        }
    };
    // Runs when the coroutine ends, whether it succeeded or not. Cancelling the deadline leaves
    // io.run with no work, so it returns.
    asio::co_spawn(io, run(), [&](std::exception_ptr e) {
        deadline.cancel();
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            outcome.detail = ex.what();
        }
    });
    // Blocks this thread until both the coroutine and the timer handler have finished.
    io.run();

    if (outcome.done) return response;
    if (outcome.timed_out) return std::unexpected("network_timeout");
    if (outcome.tls_failed) return std::unexpected("network_tls");
    if (outcome.protocol_failed) return std::unexpected("invalid_response");
    return std::unexpected("network_error");
}

std::string status_code(int status, bool with_key) {
    // Only requests sent with a key turn 401 and 403 into "revoked"; without a key, 403 gives
    // "http_403".
    if (with_key && (status == 401 || status == 403)) return "revoked";
    return "http_" + std::to_string(status);
}

Result<Json> read_json(const Result<Response>& res, bool with_key) {
    if (!res) return std::unexpected(res.error());
    if (res->status < 200 || res->status > 299) {
        return std::unexpected(status_code(res->status, with_key));
    }
    // Parses without exceptions: invalid JSON yields a discarded value instead of throwing.
    Json body = Json::parse(res->body, nullptr, false);
    if (body.is_discarded()) return std::unexpected("invalid_response");
    return body;
}

Result<Json> call_json(const Request& req) {
    // A non-empty bearer is what counts as sending with a key.
    return read_json(send(req), !req.bearer.empty());
}

}  // namespace engine::http
