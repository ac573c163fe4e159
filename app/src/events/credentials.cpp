#include "events/credentials.hpp"

#include "engine.hpp"
#include "events/task.hpp"
#include "rt/process.hpp"
#include "urls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

namespace events {

namespace {

namespace asio = rt::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kFolder = ".corvantalink";
constexpr std::string_view kSessionFile = "auth-session.json";
constexpr std::string_view kKeyFile = "auth.json";
constexpr std::string_view kDefaultService = "corvantalink";
constexpr int kNoSuchItem = 44;

std::mutex tool_mu;
std::optional<std::string> tool_override;

std::string security_tool() {
    std::lock_guard lk(tool_mu);
    return tool_override ? *tool_override : std::string(kSecurityTool);
}

// Reads a whole file without ever blocking the worker: a regular file is read at once; a pipe
// or device that has nothing yet is waited for like any other stream, so an abort ends the wait.
// None when the file is missing or unreadable.
rt::Task<std::optional<std::string>> read_file(const fs::path& path) {
    rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) co_return std::nullopt;
    std::string out;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n > 0) {
            out.append(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return std::nullopt;
        asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd.get());
        auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
        d.release();  // `fd` still owns it
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::nullopt;
    }
    co_return out;
}

// A file's JSON, or null when it is missing, unreadable, not UTF-8 or not JSON.
rt::Task<Json> read_json(const fs::path& path) {
    auto text = co_await read_file(path);
    if (!text || !urls::valid_utf8(*text)) co_return Json(nullptr);
    Json v = Json::parse(*text, nullptr, false);
    if (v.is_discarded()) co_return Json(nullptr);
    co_return v;
}

const std::string* text_member(const Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// `s` (valid UTF-8) without white space at either end.
std::string_view trim_unicode(std::string_view s) {
    s = engine::trim_start_unicode(s);
    size_t end = 0, i = 0;
    while (i < s.size()) {
        if (auto rest = engine::trim_start_unicode(s.substr(i)); rest.size() < s.size() - i) {
            i = s.size() - rest.size();  // a run of white space
            continue;
        }
        i += std::min(utf8_length(static_cast<unsigned char>(s[i])), s.size() - i);
        end = i;
    }
    return s.substr(0, end);
}

struct ToolRun {
    rt::Result<std::string> out;
    rt::Result<std::string> err;
    rt::Result<int> status;
};

rt::Task<ToolRun> run_to_end(rt::Child& child) {
    using namespace asio::experimental::awaitable_operators;
    auto [out, err] = co_await (rt::read_to_end(*child.stdout_pipe()) &&
                                rt::read_to_end(*child.stderr_pipe()));
    auto status = co_await child.wait();
    co_return ToolRun{std::move(out), std::move(err), std::move(status)};
}

}  // namespace

void set_security_tool_for_tests(std::optional<std::string> path) {
    std::lock_guard lk(tool_mu);
    tool_override = std::move(path);
}

std::string keychain_service() {
    const char* v = std::getenv("CORVANTALINK_KEYCHAIN_SERVICE");
    if (v && urls::valid_utf8(v)) {
        auto name = trim_unicode(v);
        if (!name.empty()) return std::string(name);
    }
    return std::string(kDefaultService);
}

rt::Task<rt::Result<std::optional<std::string>>> keychain_device_key() {
    rt::Command cmd;
    cmd.program = security_tool();
    cmd.args = {"find-generic-password", "-s", keychain_service(), "-a", "device-key", "-w"};
    cmd.in = rt::Stdio::Null;
    cmd.out = rt::Stdio::Pipe;
    cmd.err = rt::Stdio::Pipe;
    cmd.kill_on_drop = true;
    auto child = rt::Child::spawn(co_await asio::this_coro::executor, cmd);
    if (!child) co_return std::unexpected("keychain: " + child.error());
    // On a time-out or an abort the child is dropped here, which kills and reaps it.
    auto run = co_await rt::timeout(run_to_end(*child), timing().keychain_limit);
    if (!run) co_return std::unexpected(std::string("keychain: timed out"));
    if (!run->out) co_return std::unexpected("keychain: " + run->out.error());
    if (!run->err) co_return std::unexpected("keychain: " + run->err.error());
    if (!run->status) co_return std::unexpected("keychain: " + run->status.error());
    int st = *run->status;
    if (!WIFEXITED(st)) co_return std::unexpected(std::string("keychain: security exit None"));
    int code = WEXITSTATUS(st);
    if (code == kNoSuchItem) co_return std::optional<std::string>();
    if (code != 0)
        co_return std::unexpected("keychain: security exit Some(" + std::to_string(code) + ")");
    co_return std::optional<std::string>(std::string(trim_unicode(engine::lossy_utf8(*run->out))));
}

rt::Task<rt::Result<std::optional<Session>>> credentials() {
    const char* home = std::getenv("HOME");
    fs::path base = fs::path(home ? home : "") / kFolder;
    Json session = co_await read_json(base / kSessionFile);
    const std::string* store = text_member(session, "store");
    if (!store) co_return std::nullopt;

    std::string key;
    if (*store == "keychain") {
        auto k = co_await keychain_device_key();
        if (!k) co_return std::unexpected(k.error());
        if (!*k) co_return std::nullopt;
        key = std::move(**k);
    } else if (*store == "file") {
        Json file = co_await read_json(base / kKeyFile);
        const std::string* k = text_member(file, "deviceKey");
        if (!k) co_return std::nullopt;
        key = *k;
    } else {
        co_return std::nullopt;
    }
    if (!key.starts_with(kDeviceKeyPrefix)) co_return std::nullopt;

    Session s;
    if (const std::string* web = text_member(session, "webUrl")) {
        s.web_url = *web;
        while (!s.web_url.empty() && s.web_url.back() == '/') s.web_url.pop_back();
    } else {
        s.web_url = web_url();
    }
    if (const std::string* id = text_member(session, "deviceId")) s.device_id = *id;
    s.device_key = std::move(key);
    co_return s;
}

}  // namespace events
