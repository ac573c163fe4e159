/*
 * Reads and writes the program's settings file. Reader is a SAX handler that checks the value
 * while it is parsed: either an object whose top-level "menuBar" and "loginDefaultApplied" members
 * are booleans given at most once, with other members ignored, or an array of up to two booleans
 * taken in that order. load reads the file with a size bound and falls back to the defaults on any
 * failure. save writes the whole file atomically, following a symbolic link and keeping the
 * existing mode. apply_on_launch uses both of them to switch open at login on once, show or hide
 * the status item and decide whether to show the main window.
 */
#include "mac_settings.hpp"

#include "shell/files.hpp"
#include "tray/status.hpp"
#include "tray/window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

namespace mac_settings {

namespace fs = std::filesystem;

namespace {

// Reads the file's value without building it: the known members must be booleans and may not
// repeat, an array holds at most two booleans, and nothing may follow the value.
class Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    Settings out;
    bool ok = true;

    bool null() override { return scalar(false, false); }
    bool boolean(bool v) override { return scalar(true, v); }
    bool number_integer(number_integer_t) override { return scalar(false, false); }
    bool number_unsigned(number_unsigned_t) override { return scalar(false, false); }
    bool number_float(number_float_t, const string_t&) override { return scalar(false, false); }
    bool string(string_t&) override { return scalar(false, false); }
    bool binary(binary_t&) override { return fail(); }
    bool start_object(std::size_t) override { return open(Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Kind::Array); }
    bool end_array() override { return close(); }
    // Only the keys of the top object count. An unknown key clears target_, so its value, of any
    // type, is ignored. A known key seen a second time fails.
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        target_ = nullptr;
        if (k == "menuBar") {
            if (seen_menu_) return fail();
            seen_menu_ = true;
            target_ = &out.menuBar;
        } else if (k == "loginDefaultApplied") {
            if (seen_login_) return fail();
            seen_login_ = true;
            target_ = &out.loginDefaultApplied;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

private:
    enum class Kind { Object, Array };

    bool fail() {
        ok = false;
        return false;
    }
    // A value that is not a container, met at the current depth.
    bool scalar(bool is_bool, bool v) {
        // A scalar at the top level fails, and values nested below a member of the top container
        // are skipped. In a top array the first boolean sets menuBar, the second sets
        // loginDefaultApplied and a third fails, so [false] hides the status item and keeps the
        // default for the other setting.
        if (depth_ == 0) return fail();
        if (depth_ > 1) return true;
        if (top_ == Kind::Array) {
            if (!is_bool || ++elements_ > 2) return fail();
            (elements_ == 1 ? out.menuBar : out.loginDefaultApplied) = v;
            return true;
        }
        if (target_) {
            if (!is_bool) return fail();
            *target_ = v;
            target_ = nullptr;
        }
        return true;
    }
    bool open(Kind k) {
        if (depth_ == 0) {
            top_ = k;
        } else if (depth_ == 1) {
            // A container inside the top array, or as the value of a known key, fails. One under
            // an unknown key is allowed, and the depth check in scalar skips its contents.
            if (top_ == Kind::Array || target_) return fail();
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // 0 outside the value, 1 inside the top container, and higher within nested members.
    int depth_ = 0;
    Kind top_ = Kind::Object;
    int elements_ = 0;
    bool* target_ = nullptr;
    bool seen_menu_ = false, seen_login_ = false;
};

void apply_visibility(bool visible) {
    if (tray::status_exists()) tray::set_status_visible(visible);
}

}  // namespace

std::optional<Settings> parse(std::string_view text) {
    // The JSON library skips a leading byte-order mark; in this file it is not blank, so an error.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    Reader r;
    // Strict parsing turns anything after the value into a parse_error. A handler that returns
    // false stops the parse, and ok records that the failure came from the handler.
    bool ok = nlohmann::json::sax_parse(text, &r, nlohmann::json::input_format_t::json, true);
    if (!ok || !r.ok) return std::nullopt;
    return r.out;
}

std::string serialize(const Settings& s) {
    return std::string("{\"menuBar\":") + (s.menuBar ? "true" : "false") +
           ",\"loginDefaultApplied\":" + (s.loginDefaultApplied ? "true" : "false") + "}";
}

std::optional<fs::path> path(const shell::AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::nullopt;
    return *dir / kFileName;
}

std::optional<std::string> read_small_file(const fs::path& p, size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and fstat then rejects anything that is
    // not a regular file.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit) {
        // The buffer is one byte larger than the stat size so that growth can be noticed. A
        // 40-byte file reads 40 bytes and then end of file and is resized to 40; a 41st byte fills
        // the buffer and gives none.
        std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
        size_t got = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                buf.resize(got);
                out = std::move(buf);
                break;
            }
            got += static_cast<size_t>(n);
            // The file grew while being read: too large now.
            if (got == buf.size()) break;
        }
    }
    ::close(fd);
    return out;
}

Settings load(const shell::AppHandle& app) {
    auto p = path(app);
    // Every failure yields the defaults, with loginDefaultApplied false, so a missing or invalid
    // file makes apply_on_launch switch open at login on again and rewrite the file.
    if (!p) return {};
    auto text = read_small_file(*p, kMaxFileSize);
    if (!text) return {};
    return parse(*text).value_or(Settings{});
}

Result<void> save(const shell::AppHandle& app, const Settings& settings) {
    auto p = path(app);
    if (!p) return std::unexpected(std::string(kNoFolder));
    std::error_code ec;
    fs::create_directories(p->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // A settings file kept elsewhere through a symbolic link stays a link: write where it points.
    fs::path target = *p;
    // weakly_canonical resolves the link, so the write replaces the file it names and the link
    // itself stays in place.
    if (fs::is_symlink(target, ec)) {
        target = fs::weakly_canonical(target, ec);
        if (ec) return std::unexpected(ec.message());
    }
    // A new file gets 0644; an existing one keeps its permission bits, including the special bits.
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // Replacing the file by a rename would ignore its mode: a file the user made read-only
        // is refused as writing into it would be.
        if ((st.st_mode & 0222) == 0) return std::unexpected(std::string(std::strerror(EACCES)));
        if (::access(target.c_str(), W_OK) != 0)
            return std::unexpected(std::string(std::strerror(errno)));
        mode = st.st_mode & 07777;
    }
    auto written = files::write_atomically(target, serialize(settings), mode);
    if (!written) return std::unexpected(std::string(std::strerror(written.error())));
    return {};
}

void apply_on_launch(const shell::AppHandle& app) {
    Settings s = load(app);
    // Open at login is switched on only while the flag is false. After a successful enable the
    // flag is saved but the save's result is ignored, so a failed save repeats the enable at the
    // next launch, and so does a failed enable, which is logged.
    if (!s.loginDefaultApplied) {
        auto r = app.autostart().enable();
        if (r) {
            (void)save(app, Settings{s.menuBar, true});
        } else {
            std::cerr << "Turning on open at login failed: " << r.error() << std::endl;
        }
    }
    apply_visibility(s.menuBar);
    bool autostart = false;
    for (auto& a : app.args())
        if (a == "--autostart") autostart = true;
    // The window stays hidden only on a login launch with the status item shown; otherwise the
    // program would have no visible surface.
    if (!autostart || !s.menuBar) tray::show_main_window(app);
}

bool menu_bar_visible(const shell::AppHandle& app) { return load(app).menuBar; }

Result<void> set_menu_bar_visible(const shell::AppHandle& app, bool visible) {
    Settings s = load(app);
    if (auto r = save(app, Settings{visible, s.loginDefaultApplied}); !r) return r;
    // The file is saved first, so a failed save leaves the visibility unchanged. The change is
    // applied on the main thread, directly when already there; otherwise it is dispatched and the
    // dispatch's result is returned.
    if (app.on_main_thread()) {
        apply_visibility(visible);
        return {};
    }
    return app.run_on_main_thread([visible] { apply_visibility(visible); });
}

}  // namespace mac_settings
