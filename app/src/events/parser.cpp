#include "events/parser.hpp"

#include "engine.hpp"
#include "urls.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace events {

namespace {

// Stream text is nearly always ASCII: check eight bytes at a time before the full UTF-8 check.
bool ascii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    std::uint64_t any = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        any |= w;
    }
    for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
    return (any & 0x8080808080808080ULL) == 0;
}

// Appends `bytes` decoded as UTF-8 (invalid sequences as U+FFFD) when the result stays within
// `limit`; false otherwise, leaving `out` as it was.
bool append_text(std::string& out, std::string_view bytes, size_t limit) {
    if (ascii(bytes) || urls::valid_utf8(bytes)) {
        if (out.size() + bytes.size() > limit) return false;
        out.append(bytes);
        return true;
    }
    auto text = engine::lossy_utf8(bytes);
    if (out.size() + text.size() > limit) return false;
    out.append(text);
    return true;
}

}  // namespace

bool Parser::line(std::string_view raw, std::vector<Event>& out) {
    // Every trailing carriage return goes: "\r\r\n" ends a line like "\n".
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) {
        // Copied out, so the buffers keep their room for the next event.
        if (!name_.empty()) {
            out.emplace_back(name_, data_);
        } else if (!data_.empty()) {
            out.emplace_back("message", data_);
        }
        name_.clear();
        data_.clear();
        return true;
    }
    // Only two fields matter, so a line is matched against "data" and "event" followed by ":" or
    // by nothing; anything else (id, retry, comments, other fields) is ignored without a search.
    // The field is ASCII, so matching the raw bytes is the same as matching the decoded text.
    auto value_of = [&]<size_t N>(const char (&field)[N]) -> std::optional<std::string_view> {
        constexpr size_t n = N - 1;
        if (raw.size() < n || std::memcmp(raw.data(), field, n) != 0) return std::nullopt;
        auto rest = raw.substr(n);
        if (rest.empty()) return rest;
        if (rest.front() != ':') return std::nullopt;
        rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        return rest;
    };
    if (auto value = value_of("data")) {
        if (!data_.empty()) {
            if (data_.size() + 1 > kMaxDataBytes) return false;
            data_ += '\n';
        }
        return append_text(data_, *value, kMaxDataBytes);
    }
    if (auto value = value_of("event")) {
        name_.clear();
        return append_text(name_, *value, kMaxDataBytes);
    }
    return true;  // id, retry, comments and unknown fields
}

std::vector<Event> Parser::push(std::string_view chunk) {
    std::vector<Event> out;
    if (overflowed_) return out;
    out.reserve(chunk.size() / 64);  // events are rarely shorter than that
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    while (p < end) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t n = static_cast<size_t>((nl ? nl : end) - p);
        if (line_.size() + n > kMaxLineBytes) {
            overflowed_ = true;
            return out;
        }
        if (!nl) {
            line_.append(p, n);  // the rest of the chunk waits for its line feed
            break;
        }
        bool ok;
        if (line_.empty()) {
            ok = line(std::string_view(p, n), out);  // the whole line is in this chunk
        } else {
            line_.append(p, n);
            ok = line(line_, out);
            line_.clear();
        }
        if (!ok) {
            overflowed_ = true;
            return out;
        }
        p = nl + 1;
    }
    return out;
}

}  // namespace events
