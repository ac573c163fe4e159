#include "events/parser.hpp"

#include "engine.hpp"
#include "urls.hpp"

#include <cstring>

namespace events {

namespace {

// Appends `bytes` decoded as UTF-8 (invalid sequences as U+FFFD) when the result stays within
// `limit`; false otherwise, leaving `out` as it was.
bool append_text(std::string& out, std::string_view bytes, size_t limit) {
    if (urls::valid_utf8(bytes)) {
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
        if (!name_.empty()) {
            out.push_back({std::move(name_), std::move(data_)});
        } else if (!data_.empty()) {
            out.push_back({"message", std::move(data_)});
        }
        name_.clear();
        data_.clear();
        return true;
    }
    // ":" is ASCII, so splitting the raw bytes is the same as splitting the decoded text.
    auto colon = raw.find(':');
    std::string_view field = raw.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = raw.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (!data_.empty()) {
            if (data_.size() + 1 > kMaxDataBytes) return false;
            data_ += '\n';
        }
        return append_text(data_, value, kMaxDataBytes);
    }
    if (field == "event") {
        name_.clear();
        return append_text(name_, value, kMaxDataBytes);
    }
    return true;  // id, retry, comments and unknown fields
}

std::vector<Event> Parser::push(std::string_view chunk) {
    std::vector<Event> out;
    if (overflowed_) return out;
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
            ok = line(std::string_view(p, n), out);  // the whole line lies in this chunk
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
