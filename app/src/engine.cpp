#include "engine.hpp"

#include "urls.hpp"
#include "shell/own_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

extern char** environ;

namespace engine {

namespace {

std::mutex override_mu;
std::optional<std::string> path_override;

constexpr std::string_view kPrefix = "CORVANTALINK_";
constexpr std::string_view kWebVar = "CORVANTALINK_WEB_URL";
constexpr std::string_view kGatewayVar = "CORVANTALINK_GATEWAY_URL";

// Length of the white-space character at the front of `s` (Unicode White_Space), or 0.
size_t white_space_at(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 ||
                                          b(2) == 0xA9 || b(2) == 0xAF))
            return 3;  // U+2000..200A, U+2028, U+2029, U+202F
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

// True when `s` (shorter than any white-space character) could be the start of a multi-byte
// white-space character whose other bytes have not arrived yet.
bool may_start_white_space(std::string_view s) {
    auto c = static_cast<unsigned char>(s[0]);
    return c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
}

}  // namespace

void set_path_for_tests(std::optional<std::string> p) {
    std::lock_guard lk(override_mu);
    path_override = std::move(p);
}

Result<std::string> path() {
    {
        std::lock_guard lk(override_mu);
        if (path_override) return *path_override;
    }
    // The program's file as it loaded: after an update swapped the folder, the engine beside it
    // is the new one, while the running image's own link names a deleted file.
    const auto& own = shell::own_file();
    if (!own) return std::unexpected("engine: " + rt::system_text(own.error()));
    std::filesystem::path exe = *own;
    if (!exe.has_parent_path()) return std::unexpected(std::string("engine: no executable directory"));
    return (exe.parent_path() / kFileName).string();
}

EnvList environment() {
    EnvList out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = kv.substr(0, eq);
        auto value = kv.substr(eq + 1);
        if (!urls::valid_utf8(name) || !urls::valid_utf8(value)) continue;
        if (name.size() < kPrefix.size() || !name.starts_with(kPrefix)) continue;
        if (name == kWebVar || name == kGatewayVar) continue;
        out.emplace_back(std::string(name), std::string(value));
    }
    out.emplace_back(std::string(kWebVar), web_url());
    out.emplace_back(std::string(kGatewayVar), gateway_url());
    return out;
}

Result<rt::Command> command(const std::vector<std::string>& args) {
    auto p = path();
    if (!p) return std::unexpected(p.error());
    rt::Command c;
    c.program = std::move(*p);
    c.args = args;
    c.env = environment();
    c.in = rt::Stdio::Null;
    c.out = rt::Stdio::Pipe;
    c.err = rt::Stdio::Inherit;
    c.kill_on_drop = true;
    return c;
}

std::string lossy_utf8(std::string_view s) {
    if (urls::valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    size_t i = 0, n = s.size();
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = b(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length of the longest valid prefix of a sequence starting here (WHATWG/Unicode
        // "maximal subpart" rule: each maximal invalid subpart becomes one U+FFFD).
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        if (need == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= need && i + k < n; ++k) {
            unsigned char cc = b(i + k);
            unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (cc < l || cc > h) break;
        }
        if (k == need + 1) {
            out.append(s.substr(i, need + 1));
            i += need + 1;
        } else {
            out += "\xEF\xBF\xBD";
            i += k;
        }
    }
    return out;
}

std::string_view trim_start_unicode(std::string_view s) {
    while (size_t w = white_space_at(s)) s.remove_prefix(w);
    return s;
}

Result<Json> parse(std::string_view line) {
    Json v = Json::parse(line, nullptr, false);
    if (v.is_discarded()) return std::unexpected(std::string("engine: unreadable answer"));
    if (v.is_object()) {
        auto it = v.find("error");
        if (it != v.end() && it->is_string()) {
            const auto& code = it->get_ref<const std::string&>();
            if (code == "failed") {
                auto m = v.find("message");
                if (m != v.end() && m->is_string()) return std::unexpected(m->get<std::string>());
                return std::unexpected(std::string("failed"));
            }
            return std::unexpected(code);
        }
    }
    return v;
}

void AnswerScanner::push(std::string_view chunk) {
    while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        take(chunk.substr(0, nl));
        if (nl == std::string_view::npos) return;
        end_line();
        chunk.remove_prefix(nl + 1);
    }
}

void AnswerScanner::take(std::string_view bytes) {
    if (line_ == Line::Other || bytes.empty()) return;
    if (line_ == Line::Answer) {
        if (overlong_) return;
        if (current_.size() + bytes.size() > kMaxAnswerLine) {
            // Past the bound nothing more is kept, and the line fails if it is the answer.
            overlong_ = true;
            std::string().swap(current_);
            return;
        }
        current_.append(bytes);
        return;
    }
    // The line is the answer when its first character after white space is "{". The white
    // space itself is not kept: only whether JSON would have allowed it.
    current_.append(bytes);
    std::string_view rest = current_;
    while (size_t w = white_space_at(rest)) {
        if (w > 1 || !(rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r')) foreign_space_ = true;
        rest.remove_prefix(w);
    }
    if (rest.empty() || (rest.size() < 3 && may_start_white_space(rest))) {
        current_ = std::string(rest);  // a character cut between two chunks waits for the rest
        return;
    }
    if (rest.front() != '{') {
        line_ = Line::Other;
        std::string().swap(current_);
        return;
    }
    line_ = Line::Answer;
    std::string answer(rest);
    current_.clear();
    take(answer);
}

void AnswerScanner::end_line() {
    if (line_ == Line::Answer) {
        last_ = std::move(current_);
        last_unreadable_ = overlong_ || foreign_space_;
        have_last_ = true;
    }
    current_.clear();
    line_ = Line::Undecided;
    overlong_ = foreign_space_ = false;
}

Result<Json> AnswerScanner::finish() {
    // A text that does not end in "\n" still has its last line.
    end_line();
    if (!have_last_) return std::unexpected(std::string("engine: no answer"));
    if (last_unreadable_) return std::unexpected(std::string("engine: unreadable answer"));
    std::string_view line = last_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return parse(lossy_utf8(line));
}

Result<Json> answer_of(std::string_view out) {
    AnswerScanner scanner;
    scanner.push(out);
    return scanner.finish();
}

namespace {

// Reads a pipe to its end, handing each chunk to `sink`; only one chunk is held at a time.
template <class Sink>
rt::Task<Result<void>> read_chunks(rt::asio::readable_pipe& pipe, Sink sink) {
    // Not zeroed: most runs print a few hundred bytes into it.
    constexpr size_t kChunk = 64 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(rt::asio::buffer(buf.get(), kChunk),
                                                     rt::asio::as_tuple(rt::asio::use_awaitable));
        sink(std::string_view(buf.get(), n));
        if (ec == rt::asio::error::eof) co_return Result<void>{};
        if (ec == rt::asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(rt::system_text(ec.value()));
    }
}

}  // namespace

rt::Task<Result<Json>> call(std::vector<std::string> args) {
    auto cmd = command(args);
    if (!cmd) co_return std::unexpected(cmd.error());
    cmd->err = rt::Stdio::Pipe;
    auto ex = co_await rt::asio::this_coro::executor;
    auto child = rt::Child::spawn(ex, *cmd);
    if (!child) co_return std::unexpected("engine: " + child.error());
    using namespace rt::asio::experimental::awaitable_operators;
    // Both pipes are drained while waiting, so an engine flooding standard error never blocks;
    // of standard output only what can still be the answer is kept.
    AnswerScanner scanner;
    auto [out, err] = co_await (
        read_chunks(*child->stdout_pipe(), [&](std::string_view b) { scanner.push(b); }) &&
        read_chunks(*child->stderr_pipe(), [](std::string_view) {}));
    if (!out) co_return std::unexpected("engine: " + out.error());
    if (!err) co_return std::unexpected("engine: " + err.error());
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected("engine: " + status.error());
    co_return scanner.finish();
}

}  // namespace engine
