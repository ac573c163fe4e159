/*
 * Keeps the signed-in session under HOME. A metadata file names where the device key lives, either
 * the desktop keyring or a key file, and holds the web URL and device id. load reads the metadata,
 * then the key from that store, and accepts the session only if usable_key passes; holds repeats
 * the file checks without asking the keyring. Saving runs store_key, which may wait on the
 * keyring, before save_files, whose file writes all go through write_file_atomic and its locked
 * temporary files. read_file is the one reader, and it keeps a missing file apart from an
 * unreadable one.
 */
#include "engine/src/session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

// Removes every trailing slash, so "a/b/" and "a/b//" both become "a/b" and compare equal in
// holds; a value made only of slashes becomes empty.
std::string trim_slashes(std::string v) {
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

std::string system_text(int err) {
    return std::strerror(err);
}

}  // namespace

// An unset HOME gives an empty path, so folder() is then relative and resolved against the current
// working folder.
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

namespace {

// Settings files are a few kilobytes; a read stops well before a runaway file fills the memory.
constexpr off_t read_limit = 8 << 20;

// Names the file kind for the refusal message; read_file calls it only after ruling out regular
// files and folders on the descriptor's fstat, so a symbolic link itself never reaches here.
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

// Checks the name with stat, opens without blocking, checks the opened descriptor again, then
// reads 16 KB chunks until end of file; each failure closes the descriptor first and keeps the
// system's text.
Result<std::optional<std::string>> read_file(const fs::path& path) {
    auto fail = [&](const std::string& why) -> Result<std::optional<std::string>> {
        return std::unexpected(failed("cannot read " + path.string() + ": " + why));
    };
    // Only regular files (after links) are read: a FIFO would wait for a writer forever and a
    // device may never end. The open does not block either, in case the name changes in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file, or a link whose target is missing, is the one case that counts as absent
        // rather than failed.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(system_text(errno));
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(system_text(errno));
    }
    // The type is judged again on the open descriptor, so the file read is the file checked even
    // if the name changed after the stat; O_NONBLOCK kept the open of a FIFO from waiting.
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(system_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return fail(system_text(EISDIR));
        return fail("it is " + kind_of(st.st_mode) +
                    "; only a regular file, or a link to one, is read");
    }
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(system_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The limit is checked after each append: with 8 << 20 = 8388608 bytes, a file of exactly
        // that size is returned, and one byte more fails once that chunk is appended.
        if (out.size() > static_cast<std::size_t>(read_limit)) {
            ::close(fd);
            return fail("it is larger than 8 MB, too large for a settings file");
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

// Accepts only text that starts with key_prefix and whose every byte lies in 0x21..0x7e; "cvd_a b"
// fails on the space, and so does any byte of a multi-byte UTF-8 character.
bool usable_key(std::string_view key) {
    if (!key.starts_with(key_prefix)) return false;
    // The key goes into a header line: a key that could break it is no key.
    for (unsigned char c : key) {
        if (c <= 0x20 || c >= 0x7f) return false;
    }
    return true;
}

// Anything short of a complete, usable session reads as signed out, including a metadata file that
// read_file reports as unreadable; only a failing keyring lookup comes back as an error.
Result<std::optional<Session>> load() {
    auto meta_text = read_file(folder() / "auth-session.json");
    if (!meta_text || !*meta_text) return std::nullopt;
    // With exceptions off, malformed text parses to a discarded value, which fails the is_object
    // test below.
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
    // A stored webUrl wins and is trimmed; without one, the environment or the built-in URL is
    // used, as in holds.
    s.web_url = meta.contains("webUrl") && meta["webUrl"].is_string()
                    ? trim_slashes(meta["webUrl"].get<std::string>())
                    : web_url_from_environment();
    if (meta.contains("deviceId") && meta["deviceId"].is_string()) s.device_id = meta["deviceId"];
    return s;
}

// Reads only files: device id and web URL must match, a keyring store is accepted without asking
// the keyring, and a file store also needs the same key in the key file; an absent deviceId
// compares as empty.
bool holds(const Session& s) {
    auto meta_text = read_file(folder() / "auth-session.json");
    if (!meta_text || !*meta_text) return false;
    Json meta = Json::parse(**meta_text, nullptr, false);
    if (!meta.is_object()) return false;
    std::string device = meta.contains("deviceId") && meta["deviceId"].is_string()
                             ? meta["deviceId"].get<std::string>()
                             : "";
    std::string web_url = meta.contains("webUrl") && meta["webUrl"].is_string()
                              ? trim_slashes(meta["webUrl"].get<std::string>())
                              : web_url_from_environment();
    if (device != s.device_id || web_url != s.web_url) return false;
    Json store = meta.value("store", Json());
    if (store == "keychain") return true;
    if (store != "file") return false;
    auto key_text = read_file(folder() / "auth.json");
    if (!key_text || !*key_text) return false;
    Json key = Json::parse(**key_text, nullptr, false);
    return key.is_object() && key.value("deviceKey", Json()) == s.device_key;
}

// Creates the folder and any missing parents when absent, then always replaces its mode with 0700,
// so a folder that already existed with wider permissions is tightened too.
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

// Follows at most 40 links with lstat and readlink; a relative target is taken from the link's own
// folder, so "d/a" pointing to "../b" continues at "d/../b". The first name that is not a link, or
// cannot be examined (a missing target), is returned.
Result<fs::path> write_target(const fs::path& path) {
    fs::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        fs::path to = fs::read_symlink(at, ec);
        if (ec)
            return std::unexpected(
                failed("cannot follow the link " + at.string() + ": " + ec.message()));
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    return std::unexpected(
        failed("cannot follow the link " + path.string() + ": " + system_text(ELOOP)));
}

namespace {

constexpr std::string_view temporary_infix = ".tmp-";
constexpr std::size_t temporary_suffix_size = 6;  // mkstemp's "XXXXXX"

std::string temporary_prefix(const fs::path& file) {
    return "." + file.filename().string() + std::string(temporary_infix);
}

}  // namespace

// Removes each name of exactly the temporary shape that opens without following a link, is a
// regular file of this effective user, and can be locked at once. The final lstat confirms the
// name still refers to the locked inode before the unlink.
void clear_stale_temporaries(const fs::path& file) {
    fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::string prefix = temporary_prefix(file);
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    while (dirent* e = ::readdir(listing)) {
        std::string_view name = e->d_name;
        // For "auth.json" the prefix ".auth.json.tmp-" is 15 characters, so only names of 15 + 6 =
        // 21 characters qualify.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + temporary_suffix_size)
            continue;
        fs::path candidate = dir / std::string(name);
        // Only a regular file of this user's, never through a link.
        int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, now{};
        // A writer holds the lock on its temporary file until the rename, so one we can lock was
        // left by a run that ended before it got there.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(candidate.c_str(), &now) == 0 &&
            now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
            ::unlink(candidate.c_str());
        }
        ::close(fd);
    }
    ::closedir(listing);
}

// The temporary goes beside the resolved target so the rename stays in one folder. It is written
// in full, flushed, given its final mode and renamed while locked; the folder is flushed
// afterwards.
Result<void> write_file_atomic(const fs::path& target, std::string_view content, fs::perms perms) {
    // Write through a symbolic link (a settings file kept in a dotfiles folder stays a link).
    auto resolved = write_target(target);
    if (!resolved) return std::unexpected(resolved.error());
    const fs::path path = *resolved;
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto cannot = [&](int err) -> Result<void> {
        if (err == ENOENT && path != target) {
            return std::unexpected(
                failed(target.string() + " is a link to " + path.string() +
                       ", whose folder does not exist; create it and try again"));
        }
        return std::unexpected(failed("cannot write " + path.string() + ": " + system_text(err)));
    };
    clear_stale_temporaries(path);
    std::string tmpl;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        // The template is rebuilt on each attempt because mkstemp overwrites the X characters in
        // place.
        tmpl = (dir / (temporary_prefix(path) + std::string(temporary_suffix_size, 'X'))).string();
        // Owner-only (mkstemp's 0600) until the content is complete: a run killed half-way leaves
        // the key in no file that others may read.
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) return cannot(errno);
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat st {};
        // A link count above zero means the file still has its name; zero means another run's
        // clean-up unlinked it between mkstemp and the lock.
        if (::fstat(fd, &st) == 0 && st.st_nlink > 0) break;
        // Another run's clean-up took it for a stale one before we held the lock: make another.
        ::close(fd);
        // Attempts 0 through 3 allow four temporaries in all; after the fourth is lost, the write
        // fails with EAGAIN.
        if (attempt == 3) return cannot(EAGAIN);
    }
    // The temporary is unlinked before the descriptor, and with it the lock, is dropped, so a
    // failure leaves nothing to clear.
    auto fail = [&](int err) -> Result<void> {
        ::unlink(tmpl.c_str());
        ::close(fd);
        return cannot(err);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        auto n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The content reaches the disk before the rename, so the target name never points at bytes not
    // yet written.
    if (::fsync(fd) != 0) return fail(errno);
    if (::fchmod(fd, static_cast<mode_t>(perms)) != 0) return fail(errno);
    // Renamed while still locked, so no clean-up can take it in between.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
    ::close(fd);
    // The rename itself reaches the disk with the folder; a failure here loses nothing we knew.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// A keyring failure is not an error: it is reported on stderr and the key goes to the file store
// instead.
Store store_key(const Session& s) {
    auto kept = keyring::store(s.device_key);
    if (kept) return Store::keychain;
    std::cerr << "corvantalink-engine: keyring: " << kept.error()
              << "; the device key goes to auth.json\n";
    return Store::file;
}

Result<void> save_files(const Session& s, Store store) {
    if (auto r = ensure_folder(); !r) return r;
    constexpr auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    auto meta = [&](const char* name) {
        Json j = {{"store", name}, {"webUrl", s.web_url}, {"deviceId", s.device_id}};
        return j.dump(2) + "\n";
    };
    // The metadata is written first, then an older key file is removed; a missing key file is not
    // an error for fs::remove.
    if (store == Store::keychain) {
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
    // The key goes first: a session file that names a device always has its key beside it.
    Json key = {{"deviceKey", s.device_key}};
    if (auto r = write_file_atomic(folder() / "auth.json", key.dump(2) + "\n", owner_rw); !r)
        return r;
    return write_file_atomic(folder() / "auth-session.json", meta("file"), owner_rw);
}

Result<void> save(const Session& s) {
    return save_files(s, store_key(s));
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
    // The keyring item goes first, its result ignored; the metadata file is removed before the key
    // file, so if the second removal fails the session already reads as signed out.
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
