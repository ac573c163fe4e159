// Engine answers: the lossy UTF-8 decoder, the white-space trim and the answer-line reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "engine.hpp"
#include "urls.hpp"

using fuzz::check;

namespace {

void check_lossy(std::string_view bytes) {
    std::string text = engine::lossy_utf8(bytes);
    check(urls::valid_utf8(text), "lossy_utf8 gives valid UTF-8", bytes);
    check(engine::lossy_utf8(text) == text, "lossy_utf8 is idempotent", bytes);
    if (urls::valid_utf8(bytes)) check(text == bytes, "valid UTF-8 passes unchanged", bytes);
    // Each byte becomes itself or part of one U+FFFD (three bytes).
    check(text.size() <= 3 * bytes.size(), "lossy_utf8 grows at most threefold", bytes);
    // ASCII bytes never join an invalid sequence, so the ASCII bytes survive in order.
    std::string ascii_in, ascii_out;
    for (unsigned char c : bytes)
        if (c < 0x80) ascii_in += static_cast<char>(c);
    for (unsigned char c : text)
        if (c < 0x80) ascii_out += static_cast<char>(c);
    check(ascii_in == ascii_out, "lossy_utf8 keeps the ASCII bytes", bytes);
}

void check_trim(std::string_view s) {
    auto t = engine::trim_start_unicode(s);
    check(t.data() + t.size() == s.data() + s.size(), "trim_start_unicode gives a suffix", s);
    check(engine::trim_start_unicode(t).size() == t.size(), "trim_start_unicode is idempotent", s);
    if (!t.empty()) {
        unsigned char c = static_cast<unsigned char>(t.front());
        check(c != ' ' && !(c >= 0x09 && c <= 0x0D), "no ASCII white space left in front", s);
    }
}

bool same(const engine::Result<engine::Json>& a, const engine::Result<engine::Json>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

void check_parse(std::string_view line) {
    auto r = engine::parse(line);
    bool json = engine::Json::accept(line);
    if (!json) {
        check(!r && r.error() == "engine: unreadable answer", "text that is no JSON is unreadable",
              line);
        return;
    }
    check(r || r.error() != "engine: unreadable answer", "JSON text is readable", line);
    auto v = engine::Json::parse(line);
    if (r) {
        check(*r == v, "an answer is the JSON value of the line", line);
        auto e = v.is_object() ? v.find("error") : v.end();
        check(!v.is_object() || e == v.end() || !e->is_string(), "a string error is an error",
              line);
    } else {
        check(v.is_object() && v.contains("error") && v["error"].is_string(),
              "only a string member error fails", line);
    }
    // The same value written out again reads the same way.
    check(same(r, engine::parse(v.dump())), "the answer of a value does not depend on its layout",
          line);
}

void check_answer_of(std::string_view out) {
    auto r = engine::answer_of(out);
    // A final line feed adds no empty last line, and lines that do not begin with "{" after
    // white space never hide an earlier answer line.
    std::string with_nl(out);
    with_nl += '\n';
    check(same(r, engine::answer_of(with_nl)), "a final line feed changes nothing", out);
    check(same(r, engine::answer_of(with_nl + "progress 50%\r\n\xC2\xA0 \n")),
          "trailing non-answer lines change nothing", out);
    // The last answer line wins, whatever came before it.
    check(same(engine::answer_of(with_nl + "{\"ok\":1}"), engine::parse("{\"ok\":1}")),
          "the last answer line wins", out);
    if (!r) {
        if (r.error() == "engine: no answer") {
            for (size_t from = 0; from <= out.size();) {
                size_t nl = out.find('\n', from);
                if (nl == std::string_view::npos) nl = out.size();
                auto t = engine::trim_start_unicode(out.substr(from, nl - from));
                check(t.empty() || t.front() != '{', "no answer means no line begins with {", out);
                from = nl + 1;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_lossy(bytes);
    check_trim(bytes);
    check_parse(bytes);
    check_answer_of(engine::lossy_utf8(bytes));
    return 0;
}
