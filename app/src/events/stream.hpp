// The account event stream: one cycle of connection attempts with back-off, one attempt, and the
// jitter of the back-off.
#pragma once

#include "rt/rt.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace events {

enum class ListenOutcome { Retry, RetryAfterReady, Stop };

// Emits "account-changed" to the page.
using ChangeCallback = std::function<void()>;

// The HTTP client of one cycle: the TLS settings and the connect time-out, shared by its attempts.
struct HttpClient;
rt::Result<std::shared_ptr<HttpClient>> build_client();

// One cycle: attempts until one gives Stop. Fails only when the HTTP client cannot be built.
rt::Task<rt::Result<void>> follow(ChangeCallback changed);
// One connection attempt.
rt::Task<ListenOutcome> listen(HttpClient& client, bool was_ready, const ChangeCallback& changed);

// Between half of `d` and just under it.
rt::Clock::duration jitter(rt::Clock::duration d);
// The factor `jitter` applies for a random number: 0.5 + (r mod 1000) / 2000.
double jitter_factor(std::uint64_t r);
// SipHash with `c` compression and `d` finalisation rounds under the key (k0, k1).
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view message, int c, int d);

// Where a request goes: "http://host:port/path?query" taken apart; the error reads as the HTTP
// client's.
struct Target {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string host_header;
    std::string path;  // with the query
};
rt::Result<Target> parse_url(std::string_view url);

}  // namespace events
