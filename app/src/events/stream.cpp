/*
 * Follows the account service's server-sent event stream for this device and reconnects with a
 * jittered, doubling backoff. follow builds one HttpClient and calls listen in a loop. Each listen
 * call reads the credentials, parses the events URL, opens a TCP connection (TLS when the scheme
 * is https) within the connect and head time-outs, sends one GET, and feeds the body chunks to a
 * Parser. Some events call the change callback. A missing session, a rejected key or the
 * revocation of this device ends following. An abort surfaces inside waits and is turned into an
 * operation_aborted exception by end_if_aborted.
 */
#include "events/stream.hpp"

#include "events/credentials.hpp"
#include "events/parser.hpp"
#include "events/task.hpp"

#include <openssl/ssl.h>
#include <sys/random.h>

#include <array>
#include <charconv>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

namespace events {

namespace asio = rt::asio;

// Shared by every reconnect of one follow call: the TLS context and the certificate store loaded
// into it outlive each Connection, which borrows the client by reference.
struct HttpClient {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // The system's certificates are loaded at the first https connection: an http-only service
    // (a local one) never pays for it.
    bool certificates_loaded = false;
    // Read from timing() when the client is built; open uses it to bound resolving, the TCP
    // connect and the TLS handshake together.
    rt::Clock::duration connect_timeout = timing().connect_timeout;
};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Appended to the session's web_url, which carries no trailing slash.
constexpr std::string_view kEventsPath = "/api/cli/events";
// Before jitter, the delays run 1, 2, 4, 8, 16 and then 30 seconds, because 32 is capped to
// kMaxBackoff.
constexpr auto kFirstBackoff = 1s;
constexpr auto kMaxBackoff = 30s;
// Head reads are counted from 0, so the eighth 1xx answer fails the request and at most seven are
// skipped.
constexpr int kMaxInterimAnswers = 8;

template <class T>
rt::Result<T> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// An abort of the task shows up inside a wait as an error like any other; it must end the task
// at once and without a log line.
rt::Task<void> end_if_aborted() {
    // Any cancellation type other than none counts as an abort. listen calls this right after each
    // wait whose result it would otherwise log or act on.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// SNI carries host names only. parse_url has already stripped the brackets from IPv6 literals, so
// make_address sees bare IPv4 or IPv6 text.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// Header values reach the wire as given: refuse the ones that would break the request.
bool usable_header_value(std::string_view v) {
    // A key containing "\r\n" would otherwise split the Authorization header into two lines. Bytes
    // of 0x80 and above pass.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// tls wraps the socket by reference. Because it is declared after the socket, it is destroyed
// first. buffer keeps any bytes read past the head, and the body reads consume them.
struct Connection {
    Connection(rt::Executor ex, HttpClient& c) : socket(ex), client(c) { new_parser(); }
    // A parser reads one answer; an interim (1xx) answer is followed by another.
    void new_parser() {
        // Only the parser is replaced: the buffer may already hold the start of the next answer.
        parser.emplace();
        parser->body_limit(boost::none);  // a stream has no length
    }
    tcp::socket socket;
    HttpClient& client;
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
};

rt::Task<rt::Result<void>> connect_to(Connection& c, const Target& t) {
    tcp::resolver resolver(c.socket.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail<void>(rec.message());
    // async_connect tries each resolved endpoint in turn until one accepts.
    auto [cec, ep] = co_await asio::async_connect(c.socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail<void>(cec.message());
    if (!t.tls) co_return rt::Result<void>{};
    // If loading the default verify paths fails, the flag stays false, so the next attempt tries
    // again.
    if (!c.client.certificates_loaded) {
        boost::system::error_code ec;
        c.client.tls.set_default_verify_paths(ec);
        if (ec) co_return fail<void>(ec.message());
        c.client.certificates_loaded = true;
    }
    c.tls.emplace(c.socket, c.client.tls);
    if (!is_ip_literal(t.host)) SSL_set_tlsext_host_name(c.tls->native_handle(), t.host.c_str());
    // This checks the certificate's names against the host, in addition to the verify_peer mode
    // that build_client sets.
    c.tls->set_verify_callback(asio::ssl::host_name_verification(t.host));
    auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fail<void>(hec.message());
    co_return rt::Result<void>{};
}

template <class Stream>
rt::Task<rt::Result<void>> request_head(Stream& s, Connection& c, const Target& t, const Session& session) {
    // The version number 11 is HTTP/1.1. The path includes any query string.
    http::request<http::empty_body> req{http::verb::get, t.path, 11};
    req.set(http::field::host, t.host_header);
    req.set(http::field::authorization, "Bearer " + session.device_key);
    req.set(http::field::accept, "text/event-stream");
    auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail<void>(wec.message());
    // Interim answers ("100 Continue", "103 Early Hints") precede the real one and are skipped;
    // 101 ends the exchange and counts as the answer. A server that never stops sending them
    // would keep a core busy until the head time-out: past a few, the connection has failed.
    for (int interim = 0;; ++interim) {
        auto [rec, rn] =
            co_await http::async_read_header(s, c.buffer, *c.parser, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return fail<void>(rec.message());
        auto status = c.parser->get().result_int();
        // A final status, or 101, leaves its head in c.parser for listen to examine.
        if (status < 100 || status > 199 || status == 101) co_return rt::Result<void>{};
        if (interim + 1 >= kMaxInterimAnswers) co_return fail<void>("too many interim responses");
        c.new_parser();
    }
}

// Connects (within the client's connect time-out), sends the request and reads the response head.
rt::Task<rt::Result<void>> open(Connection& c, const Target& t, const Session& session,
                                rt::Clock::duration connect_timeout) {
    // rt::timeout gives an empty optional when the limit passes first. That case is reported with
    // a text like any other failure.
    auto connected = co_await rt::timeout(connect_to(c, t), connect_timeout);
    if (!connected) co_return fail<void>("operation timed out");
    if (!*connected) co_return fail<void>(connected->error());
    if (c.tls) co_return co_await request_head(*c.tls, c, t, session);
    co_return co_await request_head(c.socket, c, t, session);
}

template <class Stream>
rt::Task<beast::error_code> read_body_some(Stream& s, Connection& c) {
    auto [ec, n] = co_await http::async_read_some(s, c.buffer, *c.parser, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

rt::Task<beast::error_code> read_body_some(Connection& c) {
    if (c.tls) co_return co_await read_body_some(*c.tls, c);
    co_return co_await read_body_some(c.socket, c);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

struct JitterKeys {
    std::uint64_t k0 = 0, k1 = 0;
    bool drawn = false;
};

// On a thread's first call, 16 key bytes come from getrandom, or from random_device when getrandom
// returns fewer. Each value is SipHash-1-3 of an empty message under the current key. k0 is
// incremented after every call, so consecutive values differ.
std::uint64_t next_random() {
    thread_local JitterKeys keys;
    if (!keys.drawn) {
        std::uint64_t k[2];
        if (::getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
            std::random_device rd;
            k[0] = (std::uint64_t(rd()) << 32) ^ rd();
            k[1] = (std::uint64_t(rd()) << 32) ^ rd();
        }
        keys = {k[0], k[1], true};
    }
    auto r = siphash(keys.k0, keys.k1, {}, 1, 3);
    keys.k0 += 1;
    return r;
}

}  // namespace

// Constructing the SSL context can throw; its message becomes the error text.
rt::Result<std::shared_ptr<HttpClient>> build_client() {
    try {
        auto c = std::make_shared<HttpClient>();
        c->tls.set_verify_mode(asio::ssl::verify_peer);
        return c;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

rt::Result<Target> parse_url(std::string_view url) {
    auto bad = [&](std::string_view why) {
        return fail<Target>("builder error for url (" + std::string(url) + "): " + std::string(why));
    };
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return bad("relative URL without a base");
    Target t;
    auto scheme = lower(url.substr(0, sep));
    if (scheme == "https")
        t.tls = true;
    else if (scheme != "http")
        return bad("URL scheme is not allowed");
    auto rest = url.substr(sep + 3);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    auto tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // Userinfo is dropped; rfind keeps only what follows the last "@".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host, port;
    bool bracketed = authority.starts_with('[');
    if (bracketed) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("invalid IPv6 address");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("invalid port number");
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        // With no colon, rfind gives npos and the whole authority becomes the host. "host:" leaves
        // an empty port, which means the default.
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return bad("empty host");
    std::string_view default_port = t.tls ? "443" : "80";
    if (port.empty()) {
        t.port = default_port;
    } else {
        unsigned long n = 0;
        for (char ch : port) {
            // Checking n before each digit is added keeps a long digit string from overflowing;
            // the result is at most 655359, which the range check below rejects.
            if (ch < '0' || ch > '9' || n > 65535) return bad("invalid port number");
            n = n * 10 + static_cast<unsigned>(ch - '0');
        }
        if (n == 0 || n > 65535) return bad("invalid port number");
        // to_string normalises leading zeros, so "0080" becomes "80" and matches the default port.
        t.port = std::to_string(n);
    }
    t.host = std::string(host);
    t.host_header = bracketed ? "[" + t.host + "]" : t.host;
    if (t.port != default_port) t.host_header += ":" + t.port;
    tail = tail.substr(0, tail.find('#'));
    // The fragment is never sent. A query without a path gets "/" in front.
    if (tail.empty())
        t.path = "/";
    else if (tail.front() == '?')
        t.path = "/" + std::string(tail);
    else
        t.path = std::string(tail);
    // Spaces, control bytes and DEL in the host or path would break the request line or the Host
    // header.
    for (unsigned char ch : t.path + t.host)
        if (ch <= 0x20 || ch == 0x7F) return bad("invalid character in URL");
    return t;
}

// SipHash with c compression rounds per word and d finalisation rounds. The message is read as
// little-endian 8-byte words. The last word holds the leftover bytes plus the message length's low
// byte in its top byte.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view m, int c, int d) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL,
                  v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    auto word = [&](std::uint64_t w) {
        v3 ^= w;
        for (int i = 0; i < c; ++i) round();
        v0 ^= w;
    };
    size_t full = m.size() / 8 * 8;
    for (size_t i = 0; i < full; i += 8) {
        std::uint64_t w = 0;
        for (int b = 7; b >= 0; --b) w = (w << 8) | static_cast<unsigned char>(m[i + static_cast<size_t>(b)]);
        word(w);
    }
    std::uint64_t last = std::uint64_t(m.size() & 0xFF) << 56;
    for (size_t i = full; i < m.size(); ++i) last |= std::uint64_t(static_cast<unsigned char>(m[i])) << (8 * (i - full));
    word(last);
    v2 ^= 0xFF;
    for (int i = 0; i < d; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// r % 1000 ranges from 0 to 999, so the factor ranges from 0.5 to 0.9995. For example, 500 gives
// 0.75.
double jitter_factor(std::uint64_t r) { return 0.5 + static_cast<double>(r % 1000) / 2000.0; }

// For example, an 8 s backoff with factor 0.75 gives 6 s.
rt::Clock::duration jitter(rt::Clock::duration d) {
    double secs = std::chrono::duration<double>(d).count() * jitter_factor(next_random());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

// Gives Stop for no session, a rejected key or this device's revocation. Gives RetryAfterReady
// when "ready" arrived before the stream ended. Any other ending gives Retry.
rt::Task<ListenOutcome> listen(HttpClient& client, bool was_ready, const ChangeCallback& changed) {
    auto creds = co_await credentials();
    co_await end_if_aborted();
    // Per credentials(), only a keychain failure gives an error text, and listen retries it. No
    // session at all stops following.
    if (!creds) {
        log("events: " + creds.error());
        co_return ListenOutcome::Retry;
    }
    if (!*creds) co_return ListenOutcome::Stop;
    const Session& session = **creds;

    std::string url = session.web_url + std::string(kEventsPath);
    auto target = parse_url(url);
    if (!target) {
        log("events: " + target.error());
        co_return ListenOutcome::Retry;
    }
    // A key that fails this check is logged and retried, never written into a request.
    if (!usable_header_value(session.device_key)) {
        log("events: builder error for url (" + url + "): failed to parse header value");
        co_return ListenOutcome::Retry;
    }

    Connection c(co_await asio::this_coro::executor, client);
    // head_timeout bounds the whole of open: connecting, writing and reading the head.
    // connect_timeout bounds only the connecting part.
    auto head = co_await rt::timeout(open(c, *target, session, client.connect_timeout), timing().head_timeout);
    co_await end_if_aborted();
    // A head time-out retries without a log line.
    if (!head) co_return ListenOutcome::Retry;
    if (!*head) {
        log("events: error sending request for url (" + url + "): " + head->error());
        co_return ListenOutcome::Retry;
    }
    int status = static_cast<int>(c.parser->get().result_int());
    // Stop ends follow rather than reconnecting with the rejected key.
    if (status == 401 || status == 403) {
        log("events: device key rejected (HTTP " + std::to_string(status) + ")");
        co_return ListenOutcome::Stop;
    }
    if (status < 200 || status > 299) {
        log("events: HTTP " + std::to_string(status));
        co_return ListenOutcome::Retry;
    }

    // Each connection starts its own Parser, so no partial line carries over from a broken stream.
    Parser parser;
    bool ready = false;
    std::array<char, 16 * 1024> buf;
    while (!c.parser->is_done()) {
        auto& body = c.parser->get().body();
        // Beast writes body bytes into this window and shrinks body.size by the count, which is
        // how the byte count below is derived.
        body.data = buf.data();
        body.size = buf.size();
        auto read = co_await rt::timeout(read_body_some(c), timing().chunk_timeout);
        co_await end_if_aborted();
        if (!read) {
            log("events: no data for 60s");
            break;
        }
        size_t n = buf.size() - c.parser->get().body().size;
        // push returns events as owned strings, so buf can be overwritten by the next read.
        for (auto& e : parser.push(std::string_view(buf.data(), n))) {
            log("events: " + e.name);
            if (e.name == "ready") {
                ready = true;
                // On the first connection that reaches "ready", "ready" alone does not call
                // changed. Once any connection has been ready, every later "ready" does.
                if (was_ready) changed();
            } else if (e.name == "device.created" || e.name == "membership.updated") {
                changed();
            } else if (e.name == "device.revoked") {
                // Parsing without exceptions turns malformed data into a discarded value. That is
                // not an object, so it counts as another device's revocation.
                auto data = nlohmann::json::parse(e.data, nullptr, false);
                bool this_device = false;
                if (session.device_id && data.is_object()) {
                    auto id = data.find("deviceId");
                    this_device = id != data.end() && id->is_string() &&
                                  id->get_ref<const std::string&>() == *session.device_id;
                }
                if (this_device) co_return ListenOutcome::Stop;
                changed();
            }
        }
        // Past the parser's bounds the stream is broken: it ends like a failed read.
        if (parser.overflowed()) break;
        beast::error_code ec = *read;
        // Other errors, including the end of the stream, end this connection.
        if (ec && ec != http::error::need_buffer) break;
    }
    co_return ready ? ListenOutcome::RetryAfterReady : ListenOutcome::Retry;
}

// Returns an error only when the client cannot be built. Otherwise it loops until listen gives
// Stop or an abort throws.
rt::Task<rt::Result<void>> follow(ChangeCallback changed) {
    auto client = build_client();
    if (!client) co_return std::unexpected(client.error());
    rt::Clock::duration backoff = kFirstBackoff;
    bool was_ready = false;
    for (;;) {
        auto outcome = co_await listen(**client, was_ready, changed);
        if (outcome == ListenOutcome::Stop) co_return rt::Result<void>{};
        if (outcome == ListenOutcome::RetryAfterReady) {
            backoff = kFirstBackoff;
            was_ready = true;
        }
        // The logged seconds are the jittered delay before backoff_scale is applied.
        auto delay = jitter(backoff);
        // to_chars, not printf: the GUI sets the user's locale, which may write a decimal comma.
        char secs[32];
        auto [end, ec] = std::to_chars(secs, secs + sizeof secs,
                                       std::chrono::duration<double>(delay).count(),
                                       std::chars_format::fixed, 1);
        log("events: reconnecting in " + std::string(secs, ec == std::errc() ? end : secs) + "s");
        co_await rt::sleep(std::chrono::duration_cast<rt::Clock::duration>(delay * timing().backoff_scale));
        // The backoff doubles after every attempt, up to kMaxBackoff, unless the next attempt
        // resets it after "ready".
        backoff = std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
    }
}

}  // namespace events
