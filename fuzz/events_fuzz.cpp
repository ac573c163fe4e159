// The server-sent events parser: a stream cut into chunks at fuzz-chosen points gives the events
// of a line-by-line reading of the whole stream, and the parser's buffers stay within their
// bounds, with the stream counted as broken exactly where a bound is passed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "engine.hpp"
#include "events/parser.hpp"
#include "urls.hpp"

using events::Event;
using events::Parser;
using fuzz::check;

namespace {

struct Reading {
    std::vector<Event> events;
    // Where the stream breaks: once this many bytes have been pushed (none: never).
    std::optional<size_t> broken_at;
};

// The whole stream read one line at a time, as the format describes it: lines end at a line feed,
// are decoded (invalid UTF-8 as U+FFFD) and lose their trailing carriage returns; a line is split
// at its first ":" into field and value.
Reading read_whole(std::string_view s) {
    Reading r;
    std::string name, data;
    size_t pos = 0;
    for (;;) {
        size_t nl = s.find('\n', pos);
        std::string_view raw = s.substr(pos, nl == std::string_view::npos ? s.npos : nl - pos);
        if (raw.size() > Parser::kMaxLineBytes) {
            r.broken_at = pos + Parser::kMaxLineBytes + 1;  // the first byte too many
            return r;
        }
        if (nl == std::string_view::npos) return r;
        pos = nl + 1;
        std::string line = engine::lossy_utf8(raw);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            if (!name.empty())
                r.events.push_back({name, data});
            else if (!data.empty())
                r.events.push_back({"message", data});
            name.clear();
            data.clear();
            continue;
        }
        size_t colon = line.find(':');
        std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (field == "data") {
            if (!data.empty()) data += '\n';
            data += value;
            if (data.size() > Parser::kMaxDataBytes) {
                r.broken_at = pos;  // the line's line feed
                return r;
            }
        } else if (field == "event") {
            name = value;
            if (name.size() > Parser::kMaxDataBytes) {
                r.broken_at = pos;
                return r;
            }
        }
    }
}

std::string describe(const std::vector<Event>& a, const std::vector<Event>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "parser gave " + std::to_string(a.size()) + " events, whole reading " +
           std::to_string(b.size()) + ", first difference at " + std::to_string(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Mostly the input once; now and then many times over, so that long lines and large events
    // reach the bounds (rarely, as megabytes of instrumented parsing take a while).
    size_t repeat = 1;
    if (in.ConsumeIntegral<std::uint8_t>() == 0xFF)
        repeat = 1 + static_cast<size_t>(in.ConsumeIntegral<std::uint8_t>()) * 8;
    std::vector<std::uint16_t> cuts(in.ConsumeIntegralInRange<size_t>(0, 24));
    for (auto& c : cuts) c = in.ConsumeIntegral<std::uint16_t>();
    std::string body = in.ConsumeRemainingBytesAsString();
    std::string stream;
    stream.reserve(body.size() * repeat);
    for (size_t i = 0; i < repeat; ++i) stream += body;

    Reading whole = read_whole(stream);
    std::vector<size_t> at;
    for (auto c : cuts) at.push_back(stream.empty() ? 0 : (c * repeat) % (stream.size() + 1));
    // Cuts on either side of the point where a bound is passed, so the parser must break exactly
    // there.
    if (whole.broken_at) {
        at.push_back(*whole.broken_at - 1);
        at.push_back(*whole.broken_at);
    }
    at.push_back(stream.size());
    std::sort(at.begin(), at.end());

    constexpr size_t kHeldLimit = 2 * (Parser::kMaxLineBytes + 2 * Parser::kMaxDataBytes);
    Parser p;
    std::vector<Event> got;
    size_t from = 0;
    for (size_t to : at) {
        bool was_overflowed = p.overflowed();
        auto evs = p.push(std::string_view(stream).substr(from, to - from));
        from = to;
        check(!was_overflowed || evs.empty(), "a broken stream gives no more events");
        check(p.overflowed() == (whole.broken_at && to >= *whole.broken_at),
              "the stream breaks exactly where a bound is passed");
        check(p.held_bytes() < kHeldLimit, "buffers stay below twice their bounds");
        for (auto& e : evs) {
            check(!e.name.empty(), "every event has a name");
            check(e.name.size() <= Parser::kMaxDataBytes && e.data.size() <= Parser::kMaxDataBytes,
                  "events stay within their bound");
            check(urls::valid_utf8(e.name) && urls::valid_utf8(e.data), "events are UTF-8 text");
        }
        got.insert(got.end(), evs.begin(), evs.end());
    }

    if (got != whole.events)
        fuzz::fail("chunks parse like the whole stream", describe(got, whole.events));
    return 0;
}
