// Launch links: the URL parser and serialiser agree with themselves (the serialisation of a URL
// reads back as the same URL), ignore what the URL Standard says to ignore, and the launch id is
// found exactly in the URLs that have the launch link's shape.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "engine.hpp"
#include "links.hpp"
#include "url.hpp"

using fuzz::check;

namespace {

constexpr std::array<std::string_view, 8> kIds = {
    "pi", "codex", "claude", "chatgpt", "opencode", "deepseek", "code-puppy", "claude-desktop"};

std::optional<std::string> serialized(std::string_view text) {
    auto u = url::parse(text);
    if (!u) return std::nullopt;
    return url::serialize(*u);
}

// The id of a parsed URL of the launch link's shape: "corvantalink", host "launch" and nothing
// else but a path of a known id followed only by empty segments.
std::optional<std::string> launch_shape(const url::Url& u) {
    if (u.scheme != "corvantalink" || u.host != "launch" || !u.username.empty() ||
        !u.password.empty() || u.port || u.has_opaque_path || u.query || u.fragment ||
        u.path.empty())
        return std::nullopt;
    if (std::find(kIds.begin(), kIds.end(), u.path[0]) == kIds.end()) return std::nullopt;
    for (size_t i = 1; i < u.path.size(); ++i)
        if (!u.path[i].empty()) return std::nullopt;
    return u.path[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    size_t at = in.ConsumeIntegral<std::uint16_t>();
    const char ignored = "\t\n\r"[in.ConsumeIntegralInRange<int>(0, 2)];
    std::string text = in.ConsumeRemainingBytesAsString();

    auto id = links::launch_id(text);
    check(!id || std::find(kIds.begin(), kIds.end(), *id) != kIds.end(), "a launch id is known",
          text);

    auto u = url::parse(text);
    auto s = u ? std::optional(url::serialize(*u)) : std::nullopt;

    // Invalid UTF-8 reads as U+FFFD.
    std::string decoded = engine::lossy_utf8(text);
    check(serialized(decoded) == s, "invalid UTF-8 reads like U+FFFD", text);
    // Leading and trailing C0 controls and spaces are stripped, and tabs and line breaks are
    // removed anywhere (here at a character boundary of the decoded text).
    check(serialized(" \x01" + decoded + "\x1F ") == s, "outer controls and spaces are ignored",
          text);
    at = decoded.empty() ? 0 : at % (decoded.size() + 1);
    while (at < decoded.size() && (static_cast<unsigned char>(decoded[at]) & 0xC0) == 0x80) ++at;
    std::string with_break = decoded;
    with_break.insert(at, 1, ignored);
    check(serialized(with_break) == s, "tabs and line breaks are ignored", text);

    if (!u) return 0;
    for (unsigned char c : *s)
        check(c >= 0x20 && c <= 0x7E, "a serialised URL is printable ASCII", *s);
    auto again = url::parse(*s);
    check(again.has_value(), "a serialised URL parses", *s);
    check(url::serialize(*again) == *s, "serialising is idempotent", *s);
    check(links::launch_id(*s) == launch_shape(*u), "launch ids come from launch-shaped URLs", *s);
    return 0;
}
