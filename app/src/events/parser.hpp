// Server-sent events: the parser of one stream's bytes into (event name, data) pairs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace events {

struct Event {
    std::string name;
    std::string data;
    bool operator==(const Event&) const = default;
};

// One stream's parsing state. Chunks may split lines and multi-byte characters anywhere.
//
// The service sends small events, so one pending event is bounded: the bytes of the line being
// received may not pass kMaxLineBytes, and an event's data (or name) may not pass kMaxDataBytes.
// A stream that passes either is broken: `push` stops at that point, `overflowed` turns true, and
// the stream is then ended like a failed read. Each buffer grows at most to twice its bound.
class Parser {
public:
    static constexpr size_t kMaxLineBytes = 256 * 1024;
    static constexpr size_t kMaxDataBytes = 1024 * 1024;

    // The events completed by this chunk, in order. Nothing once the parser has overflowed.
    std::vector<Event> push(std::string_view chunk);

    bool overflowed() const { return overflowed_; }
    // Bytes the parser holds on to between chunks (its buffers' capacities).
    size_t held_bytes() const { return line_.capacity() + name_.capacity() + data_.capacity(); }

private:
    // Handles one complete line (without its line feed); false when it passes a bound.
    bool line(std::string_view raw, std::vector<Event>& out);

    std::string line_;
    std::string name_;
    std::string data_;
    bool overflowed_ = false;
};

}  // namespace events
