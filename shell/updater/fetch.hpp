// HTTPS GET for the updater: the manifest as text and the archive as a stream of chunks. Plain
// http is refused, also in a redirect; certificates are checked against the system's trust store
// through OpenSSL's default paths (so SSL_CERT_FILE and SSL_CERT_DIR apply).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "rt/rt.hpp"

namespace updater {

struct Url {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string host_header;
    std::string target;  // path and query
};
// An https URL taken apart; http and anything else is refused.
rt::Result<Url> parse_https_url(std::string_view url);

// The whole body of a 200 answer, at most `limit` bytes.
rt::Task<rt::Result<std::string>> fetch_text(std::string url, std::size_t limit);

struct DownloadSink {
    // Once, before the body: the announced length, if any.
    std::function<void(std::optional<std::uint64_t>)> started;
    // Each piece of the body; an error ends the download with it.
    std::function<rt::Result<void>(std::span<const std::uint8_t>)> chunk;
};

// Streams the body of a 200 answer into `sink`. Fails when nothing arrives for `stall`, when
// the body is longer than announced or than `limit`, or shorter than announced.
rt::Task<rt::Result<void>> download(std::string url, DownloadSink sink, std::uint64_t limit,
                                    rt::Clock::duration stall);

}  // namespace updater
