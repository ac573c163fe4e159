#include "engine.hpp"

#include "urls.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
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
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("engine: " + rt::system_text(ec.value()));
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

Result<Json> answer_of(std::string_view out) {
    // Lines end at "\n"; a text ending in "\n" has no empty last line.
    std::vector<std::string_view> lines;
    size_t from = 0;
    while (from < out.size()) {
        size_t nl = out.find('\n', from);
        if (nl == std::string_view::npos) nl = out.size();
        lines.push_back(out.substr(from, nl - from));
        from = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto t = trim_start_unicode(line);
        if (!t.empty() && t.front() == '{') return parse(line);
    }
    return std::unexpected(std::string("engine: no answer"));
}

rt::Task<Result<Json>> call(std::vector<std::string> args) {
    auto cmd = command(args);
    if (!cmd) co_return std::unexpected(cmd.error());
    cmd->err = rt::Stdio::Pipe;
    auto ex = co_await rt::asio::this_coro::executor;
    auto child = rt::Child::spawn(ex, *cmd);
    if (!child) co_return std::unexpected("engine: " + child.error());
    using namespace rt::asio::experimental::awaitable_operators;
    // Both pipes are drained while waiting, so an engine flooding standard error never blocks.
    auto [out, err] = co_await (rt::read_to_end(*child->stdout_pipe()) &&
                                rt::read_to_end(*child->stderr_pipe()));
    if (!out) co_return std::unexpected("engine: " + out.error());
    if (!err) co_return std::unexpected("engine: " + err.error());
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected("engine: " + status.error());
    co_return answer_of(lossy_utf8(*out));
}

}  // namespace engine
