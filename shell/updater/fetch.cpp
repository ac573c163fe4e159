/*
 * Performs HTTPS GET requests with Beast and Asio over OpenSSL, follows redirects, and delivers
 * the body either as one string or as pieces handed to a sink. open builds one TLS context. For
 * each hop it parses the URL, connects, sends the request and reads the head, each step under a
 * stall timeout, and loops until a 200 arrives. read_body then races read_pieces, which fills a
 * fixed buffer and hands it on, against watch_stall; the two share one last_read time point.
 * download also compares the announced length with what arrived and probes for bytes after the
 * body.
 */
#include "shell/updater/fetch.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <memory>
#include <vector>

namespace updater {

namespace {

namespace asio = rt::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// hop starts at 0 and a redirect fails once hop reaches 5, so five redirects are followed and the
// sixth is refused.
constexpr int kMaxRedirects = 5;
// How long download waits, after the body, for bytes beyond the announced length.
constexpr auto kExtraBytesWait = 2s;
// open compares error text against this value so the message passes through without a host prefix;
// request and read_pieces return exactly this text.
constexpr std::string_view kTooLarge = "the download is larger than allowed";
// The most one read asks for, and the largest piece handed on at once.
constexpr std::size_t kPieceBytes = 256 * 1024;

template <class T>
rt::Result<T> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Lowercases ASCII letters; the cast to unsigned char keeps negative char values out of
// std::tolower.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True when host parses as an IPv4 or IPv6 address; connect then sends no SNI name, which must be
// a host name.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// One connection per hop. Members initialise in declaration order, so ctx must stay above stream,
// which is built from *ctx.
struct Conn {
    Conn(rt::Executor ex, std::shared_ptr<asio::ssl::context> c)
        : ctx(std::move(c)), stream(ex, *ctx) {}
    std::shared_ptr<asio::ssl::context> ctx;  // lives as long as the connection that uses it
    asio::ssl::stream<tcp::socket> stream;
    beast::flat_buffer buffer;
    // buffer_body writes body bytes into memory the caller points it at, which read_pieces sets
    // before every read.
    http::response_parser<http::buffer_body> parser;
};

// Resolves, connects TCP to the first reachable endpoint, sets SNI, installs host name
// verification and only then shakes hands, so the certificate is checked against u.host.
rt::Task<rt::Result<void>> connect(Conn& c, const Url& u) {
    tcp::resolver resolver(c.stream.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail<void>(rec.message());
    auto [cec, ep] = co_await asio::async_connect(c.stream.next_layer(), endpoints,
                                                  asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail<void>(cec.message());
    if (!is_ip_literal(u.host)) SSL_set_tlsext_host_name(c.stream.native_handle(), u.host.c_str());
    c.stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto [hec] = co_await c.stream.async_handshake(asio::ssl::stream_base::client,
                                                   asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fail<void>(hec.message());
    co_return rt::Result<void>{};
}

// Sends an HTTP/1.1 GET and reads only the head. Because the parser's body limit is already set, a
// Content-Length above the limit can fail here with body_limit, which is reported as kTooLarge.
rt::Task<rt::Result<void>> request(Conn& c, const Url& u) {
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.host_header);
    req.set(http::field::user_agent, "corvanta-dudo");
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    auto [wec, wn] = co_await http::async_write(c.stream, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail<void>(wec.message());
    auto [rec, rn] = co_await http::async_read_header(c.stream, c.buffer, c.parser,
                                                      asio::as_tuple(asio::use_awaitable));
    if (rec == http::error::body_limit) co_return fail<void>(std::string(kTooLarge));
    if (rec) co_return fail<void>(rec.message());
    co_return rt::Result<void>{};
}

// Where a redirect leads: an absolute URL, or a path on the same server.
std::string redirect_target(const Url& from, std::string_view location) {
    if (location.starts_with("/") && !location.starts_with("//"))
        return "https://" + from.host_header + std::string(location);
    return std::string(location);
}

// Connects, sends the request and reads the answer's head, following redirects; the answer is
// a 200 with its body still to read.
rt::Task<rt::Result<std::unique_ptr<Conn>>> open(std::string url, std::uint64_t limit,
                                                 rt::Clock::duration stall) {
    // One context serves every hop; each Conn holds a shared_ptr to it.
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec)
        co_return fail<std::unique_ptr<Conn>>("cannot load the trusted certificates: " +
                                              ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    auto ex = co_await asio::this_coro::executor;
    for (int hop = 0;; ++hop) {
        auto u = parse_https_url(url);
        if (!u) co_return fail<std::unique_ptr<Conn>>(u.error());
        auto c = std::make_unique<Conn>(ex, ctx);
        c->parser.body_limit(limit);
        // An empty timeout result means stall elapsed; a present but failed result carries the
        // connect error. Connect and request each get their own stall budget.
        auto connected = co_await rt::timeout(connect(*c, *u), stall);
        if (!connected)
            co_return fail<std::unique_ptr<Conn>>("cannot reach " + u->host + ": timed out");
        if (!*connected)
            co_return fail<std::unique_ptr<Conn>>("cannot reach " + u->host + ": " +
                                                  connected->error());
        auto head = co_await rt::timeout(request(*c, *u), stall);
        if (!head) co_return fail<std::unique_ptr<Conn>>(u->host + " did not answer in time");
        if (!*head)
            co_return fail<std::unique_ptr<Conn>>(
                head->error() == kTooLarge ? head->error()
                                           : u->host + " did not answer: " + head->error());
        auto status = c->parser.get().result_int();
        // Every listed redirect is followed with a GET, since request only sends GET.
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            auto location = c->parser.get()[http::field::location];
            if (location.empty() || hop >= kMaxRedirects)
                co_return fail<std::unique_ptr<Conn>>(u->host +
                                                      " sent a redirect that cannot be followed");
            // The new URL is parsed again at the top of the loop, so an http redirect is refused
            // there; the old Conn is destroyed at continue.
            url = redirect_target(*u, std::string_view(location.data(), location.size()));
            continue;
        }
        if (status != 200)
            co_return fail<std::unique_ptr<Conn>>(u->host + " answered " + std::to_string(status));
        co_return rt::Result<std::unique_ptr<Conn>>(std::move(c));
    }
}

// Only the error is returned; progress is read from body().size instead of the byte count.
rt::Task<beast::error_code> read_some(Conn& c) {
    auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, c.parser,
                                                  asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Reads up to 512 bytes straight from the TLS stream, bypassing the parser. Any error, eof
// included, yields 0, the same as no data.
rt::Task<std::size_t> raw_read(Conn& c) {
    std::array<char, 512> buf{};
    auto [ec, n] =
        co_await c.stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : n;
}

using ChunkFn = std::function<rt::Result<void>(std::span<const std::uint8_t>)>;

// Reads into a buffer as large as a read is asked for, and hands on what it holds once it is full
// or once nothing more is waiting (so a slow link still shows its progress as it comes).
rt::Task<rt::Result<void>> read_pieces(Conn& c, const ChunkFn& chunk,
                                       rt::Clock::time_point& last_read) {
    std::vector<std::uint8_t> buf(kPieceBytes);
    std::size_t filled = 0;
    while (!c.parser.is_done()) {
        // The parser writes at data and lowers size, so pointing at buf + filled appends. Example:
        // a 10000-byte read drops size from 262144 to 252144, and filled becomes 10000.
        c.parser.get().body().data = buf.data() + filled;
        c.parser.get().body().size = buf.size() - filled;
        auto ec = co_await read_some(c);
        last_read = rt::Clock::now();
        // need_buffer only means the supplied space is used up.
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::body_limit) co_return fail<void>(std::string(kTooLarge));
        // A connection closed before the parser is done means the body was cut short.
        if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated ||
            ec == asio::error::eof)
            co_return fail<void>("the download ended early");
        if (ec) co_return fail<void>(ec.message());
        filled = buf.size() - c.parser.get().body().size;
        boost::system::error_code aec;
        // Bytes may wait in Beast's buffer, in OpenSSL's decrypted record or in the socket; the
        // error from available is ignored.
        bool more_waiting = c.buffer.size() > 0 || SSL_pending(c.stream.native_handle()) > 0 ||
                            c.stream.next_layer().available(aec) > 0;
        // Small reads accumulate in the same buffer until it is full, the body is done or the link
        // goes idle.
        if (filled == buf.size() || c.parser.is_done() || !more_waiting) {
            // filled can be 0 when a read consumed only framing, such as chunk headers, and no
            // body bytes.
            if (filled > 0)
                if (auto e = chunk(std::span<const std::uint8_t>(buf.data(), filled)); !e)
                    co_return e;
            filled = 0;
        }
    }
    co_return rt::Result<void>{};
}

// Ends when nothing was read for `stall`. One timer for the whole body, set again only when it
// fires, rather than a timer armed and cancelled around every read.
rt::Task<void> watch_stall(const rt::Clock::time_point& last_read, rt::Clock::duration stall) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Each expiry re-reads last_read, which read_pieces updates by reference. Example: stall
        // 30s and a read at t=20 means the timer fires at 30, sees only 10s idle and re-arms for
        // 50.
        timer.expires_at(last_read + stall);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // An error, such as cancellation when read_pieces wins the race, ends the watcher too.
        if (ec || rt::Clock::now() - last_read >= stall) co_return;
    }
}

// Reads the body of an opened answer into `chunk`.
rt::Task<rt::Result<void>> read_body(Conn& c, const ChunkFn& chunk, rt::Clock::duration stall) {
    using namespace asio::experimental::awaitable_operators;
    // Beast reads at most what the buffer has room for (512 bytes when it is new).
    c.buffer.reserve(kPieceBytes);
    auto last_read = rt::Clock::now();
    // The || operator cancels whichever side is still running. Index 0 is read_pieces' result and
    // index 1 means the stall watcher finished first. last_read outlives both because both are
    // awaited here.
    auto r = co_await (read_pieces(c, chunk, last_read) || watch_stall(last_read, stall));
    if (r.index() == 1)
        co_return fail<void>(
            "nothing arrived for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) +
            " seconds");
    co_return std::get<0>(std::move(r));
}

}  // namespace

rt::Result<Url> parse_https_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail<Url>("not an address: " + std::string(url));
    auto scheme = lower(url.substr(0, sep));
    if (scheme != "https")
        return fail<Url>("refusing an address that is not https: " + std::string(url));
    auto rest = url.substr(sep + 3);
    // "h?q" gives target "?q", which becomes "/?q"; "h#f" loses the fragment and becomes "/".
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
    if (target.empty() || target[0] == '?') target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos)
        return fail<Url>("refusing an address with user information");
    Url u;
    u.host_header = std::string(authority);
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return fail<Url>("not an address: " + std::string(url));
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail<Url>("not an address: " + std::string(url));
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail<Url>("not an address: " + std::string(url));
    // Only digits are allowed; an empty port, as in "h:", becomes 443 below.
    for (char ch : port)
        if (ch < '0' || ch > '9') return fail<Url>("not an address: " + std::string(url));
    // Spaces and control bytes in the target are refused so they cannot reach the request line.
    for (char ch : target)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F)
            return fail<Url>("not an address: " + std::string(url));
    u.host = std::string(host);
    u.port = port.empty() ? "443" : std::string(port);
    u.target = std::move(target);
    return u;
}

// The body is bounded by limit through the parser's body limit, and the stall timeout is fixed at
// 30s.
rt::Task<rt::Result<std::string>> fetch_text(std::string url, std::size_t limit) {
    auto c = co_await open(std::move(url), limit, 30s);
    if (!c) co_return fail<std::string>(c.error());
    std::string text;
    auto r = co_await read_body(
        **c,
        [&](std::span<const std::uint8_t> piece) -> rt::Result<void> {
            text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        },
        30s);
    if (!r) co_return fail<std::string>(r.error());
    co_return text;
}

rt::Task<rt::Result<void>> download(std::string url, DownloadSink sink, std::uint64_t limit,
                                    rt::Clock::duration stall) {
    auto c = co_await open(std::move(url), limit, stall);
    if (!c) co_return fail<void>(c.error());
    auto& conn = **c;
    std::optional<std::uint64_t> announced;
    // No length is announced for chunked or close-delimited bodies.
    if (auto len = conn.parser.content_length()) announced = *len;
    if (announced && *announced > limit) co_return fail<void>(std::string(kTooLarge));
    // started runs only after the size check, so the sink never sees an announced length above
    // limit.
    if (sink.started) sink.started(announced);
    std::uint64_t received = 0;
    auto r = co_await read_body(
        conn,
        [&](std::span<const std::uint8_t> piece) -> rt::Result<void> {
            received += piece.size();
            return sink.chunk(piece);
        },
        stall);
    if (!r) co_return r;
    // Without an announced length the parser alone decides where the body ends.
    if (announced) {
        // The server was asked to close after the body: anything more is a longer download
        // than it announced.
        bool extra = conn.buffer.size() > 0;
        // Bytes already in Beast's buffer count as extra; otherwise up to kExtraBytesWait is spent
        // on one raw read.
        if (!extra) {
            auto more = co_await rt::timeout(raw_read(conn), kExtraBytesWait);
            extra = more && *more > 0;
        }
        if (extra) co_return fail<void>("the download is longer than announced");
        // All pieces are counted as they reach the sink, so received is compared against the
        // announced length here.
        if (received != *announced) co_return fail<void>("the download ended early");
    }
    co_return rt::Result<void>{};
}

}  // namespace updater
