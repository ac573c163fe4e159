#include "engine/src/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/src/keyring.hpp"

namespace engine::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_web_url = "https://app.corvanta.example";
constexpr std::string_view default_gateway_url = "https://gateway.corvanta.example";

std::string trim_slashes(std::string v) {
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

std::string system_text(int err) {
    return std::strerror(err);
}

}  // namespace

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::path();
}

fs::path folder() {
    return home() / ".corvantalink";
}

std::string web_url_from_environment() {
    const char* v = std::getenv("CORVANTALINK_WEB_URL");
    return v && *v ? trim_slashes(v) : std::string(default_web_url);
}

std::string gateway_url_from_environment() {
    const char* v = std::getenv("CORVANTALINK_GATEWAY_URL");
    return v && *v ? trim_slashes(v) : std::string(default_gateway_url);
}

Result<std::optional<std::string>> read_file(const fs::path& path) {
    auto fail = [&](int err) -> Result<std::optional<std::string>> {
        return std::unexpected(failed("cannot read " + path.string() + ": " + system_text(err)));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(errno);
    }
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;  // a folder in place of the file ends here, with EISDIR
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

bool usable_key(std::string_view key) {
    if (!key.starts_with(key_prefix)) return false;
    // The key goes into a header line: a key that could break it is no key.
    for (unsigned char c : key) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

Result<std::optional<Session>> load() {
    auto meta_text = read_file(folder() / "auth-session.json");
    if (!meta_text || !*meta_text) return std::nullopt;
    Json meta = Json::parse(**meta_text, nullptr, false);
    if (!meta.is_object()) return std::nullopt;
    Json store = meta.value("store", Json());
    Session s;
    if (store == "keychain") {
        auto key = keyring::lookup();
        if (!key) return std::unexpected(key.error());
        if (!*key) return std::nullopt;
        s.device_key = std::move(**key);
    } else if (store == "file") {
        auto key_text = read_file(folder() / "auth.json");
        if (!key_text || !*key_text) return std::nullopt;
        Json key = Json::parse(**key_text, nullptr, false);
        if (!key.is_object() || !key.contains("deviceKey") || !key["deviceKey"].is_string())
            return std::nullopt;
        s.device_key = key["deviceKey"];
    } else {
        return std::nullopt;
    }
    if (!usable_key(s.device_key)) return std::nullopt;
    s.web_url = meta.contains("webUrl") && meta["webUrl"].is_string()
                    ? trim_slashes(meta["webUrl"].get<std::string>())
                    : web_url_from_environment();
    if (meta.contains("deviceId") && meta["deviceId"].is_string()) s.device_id = meta["deviceId"];
    return s;
}

Result<void> ensure_folder() {
    std::error_code ec;
    fs::path dir = folder();
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec)
            return std::unexpected(failed("cannot create " + dir.string() + ": " + ec.message()));
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(failed("cannot secure " + dir.string() + ": " + ec.message()));
    return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view content, fs::perms perms) {
    // Write through a symbolic link (a settings file kept in a dotfiles folder stays a link).
    std::error_code ec;
    fs::path path = target;
    if (fs::is_symlink(target, ec)) {
        auto resolved = fs::weakly_canonical(target, ec);
        if (!ec) path = resolved;
    }
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return std::unexpected(failed("cannot write " + path.string() + ": " + system_text(errno)));
    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::unexpected(failed("cannot write " + path.string() + ": " + system_text(err)));
    };
    if (::fchmod(fd, static_cast<mode_t>(perms)) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        auto n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected(failed("cannot write " + path.string() + ": " + system_text(err)));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected(failed("cannot write " + path.string() + ": " + system_text(err)));
    }
    // The rename itself reaches the disk with the folder; a failure here loses nothing we knew.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<void> save(const Session& s) {
    if (auto r = ensure_folder(); !r) return r;
    constexpr auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    auto meta = [&](const char* store) {
        Json j = {{"store", store}, {"webUrl", s.web_url}, {"deviceId", s.device_id}};
        return j.dump(2) + "\n";
    };
    auto kept = keyring::store(s.device_key);
    if (kept) {
        if (auto r = write_file_atomic(folder() / "auth-session.json", meta("keychain"), owner_rw);
            !r)
            return r;
        // The key of an earlier sign-in must not stay behind in a plain file.
        std::error_code ec;
        fs::remove(folder() / "auth.json", ec);
        if (ec)
            return std::unexpected(
                failed("cannot remove " + (folder() / "auth.json").string() + ": " + ec.message()));
        return {};
    }
    std::cerr << "corvantalink-engine: keyring: " << kept.error()
              << "; the device key goes to auth.json\n";
    // The key goes first: a session file that names a device always has its key beside it.
    Json key = {{"deviceKey", s.device_key}};
    if (auto r = write_file_atomic(folder() / "auth.json", key.dump(2) + "\n", owner_rw); !r)
        return r;
    return write_file_atomic(folder() / "auth-session.json", meta("file"), owner_rw);
}

namespace {

bool kept_in_keyring() {
    auto meta_text = read_file(folder() / "auth-session.json");
    if (!meta_text || !*meta_text) return false;
    Json meta = Json::parse(**meta_text, nullptr, false);
    return meta.is_object() && meta.value("store", Json()) == "keychain";
}

}  // namespace

void forget_key(std::string_view key) {
    if (kept_in_keyring()) (void)keyring::remove(key);
}

Result<void> remove() {
    if (kept_in_keyring()) (void)keyring::remove();
    for (auto name : {"auth-session.json", "auth.json"}) {
        std::error_code ec;
        fs::remove(folder() / name, ec);
        if (ec)
            return std::unexpected(
                failed("cannot remove " + (folder() / name).string() + ": " + ec.message()));
    }
    return {};
}

}  // namespace engine::session
