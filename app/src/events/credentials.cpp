/*
 * Finds the saved device credentials under $HOME/.corvantalink. credentials reads
 * auth-session.json, whose "store" member says whether the device key is looked up in the keyring,
 * under keychain_service's name and the keychain time limit, or read from auth.json. A key must
 * begin with kDeviceKeyPrefix. A missing file, a wrong type or an unknown store gives an empty
 * result, and only keyring failures become errors. Files are opened non-blocking, so an aborted
 * task also ends a wait on a pipe.
 */
#include "events/credentials.hpp"

#include "engine.hpp"
#include "events/keyring.hpp"
#include "events/task.hpp"
#include "rt/process.hpp"
#include "urls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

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

// Reads a whole file without ever blocking the worker: a regular file is read at once; a pipe
// or device that has nothing yet is waited for like any other stream, so an abort ends the wait.
// None when the file is missing or unreadable.
rt::Task<std::optional<std::string>> read_file(const fs::path& path) {
    // O_NONBLOCK keeps a FIFO from stalling the open or the reads, and O_CLOEXEC keeps the
    // descriptor out of spawned child processes.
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
        // Zero bytes is end of file. Any error other than EINTR and EAGAIN counts as unreadable.
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return std::nullopt;
        asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd.get());
        auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
        d.release();  // `fd` still owns it
        // An aborted wait is rethrown, so the task ends rather than returning a partly read file.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::nullopt;
    }
    co_return out;
}

// A file's JSON, or null when it is missing, unreadable, not UTF-8 or not JSON.
rt::Task<Json> read_json(const fs::path& path) {
    auto text = co_await read_file(path);
    // Invalid UTF-8 is refused before parsing; for example, a file holding a lone 0xFF byte gives
    // null.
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

// Maps a lead byte to its sequence length. A continuation or invalid lead counts as 1, so the scan
// in trim_unicode always advances.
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
    // end marks the byte after the last non-white character. For "ab", then U+3000, then "c ", the
    // U+3000 run is skipped, "c" moves end past itself and the final space is jumped over, which
    // leaves everything up to "c".
    size_t end = 0, i = 0;
    while (i < s.size()) {
        if (auto rest = engine::trim_start_unicode(s.substr(i)); rest.size() < s.size() - i) {
            i = s.size() - rest.size();  // a run of white space
            continue;
        }
        // min keeps a truncated sequence at the end from stepping past the text.
        i += std::min(utf8_length(static_cast<unsigned char>(s[i])), s.size() - i);
        end = i;
    }
    return s.substr(0, end);
}

}  // namespace

std::string keychain_service() {
    // An override that is blank after trimming, or not valid UTF-8, falls back to the default
    // service name.
    const char* v = std::getenv("CORVANTALINK_KEYCHAIN_SERVICE");
    if (v && urls::valid_utf8(v)) {
        auto name = trim_unicode(v);
        if (!name.empty()) return std::string(name);
    }
    return std::string(kDefaultService);
}

rt::Task<rt::Result<std::optional<std::string>>> keychain_device_key() {
    auto found = co_await keyring::lookup(keychain_service(), timing().keychain_limit);
    // No lookup result at all means the time limit passed.
    if (!found) co_return std::unexpected(std::string("keychain: timed out"));
    switch (found->kind) {
    case keyring::Lookup::Found:
        // The stored text is decoded lossily and trimmed, so a key saved with a trailing newline
        // still passes the prefix check in credentials.
        co_return std::optional<std::string>(std::string(trim_unicode(engine::lossy_utf8(found->text))));
    case keyring::Lookup::NoItem:
        co_return std::optional<std::string>();
    case keyring::Lookup::Locked:
        co_return std::unexpected(std::string("keychain: locked"));
    case keyring::Lookup::Failed:
        break;
    }
    co_return std::unexpected("keychain: " + found->text);
}

rt::Task<rt::Result<std::optional<Session>>> credentials() {
    const char* home = std::getenv("HOME");
    // With HOME unset, the folder is taken relative to the working directory.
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
    // A key of any other form counts as no credentials, not as an error.
    if (!key.starts_with(kDeviceKeyPrefix)) co_return std::nullopt;

    Session s;
    if (const std::string* web = text_member(session, "webUrl")) {
        s.web_url = *web;
        while (!s.web_url.empty() && s.web_url.back() == '/') s.web_url.pop_back();
    } else {
        s.web_url = web_url();
    }
    // Without a string deviceId, the session keeps the field's default.
    if (const std::string* id = text_member(session, "deviceId")) s.device_id = *id;
    s.device_key = std::move(key);
    co_return s;
}

}  // namespace events
