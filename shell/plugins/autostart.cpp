// Open at login: an XDG autostart entry that starts this executable with the configured
// arguments (for this program exactly one, "--autostart").
#include "shell/plugins/autostart.hpp"

#include "shell/core.hpp"
#include "shell/files.hpp"
#include "shell/own_file.hpp"
#include "shell/shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> autostart_file(const AppHandle& app) {
    fs::path base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = fs::path(h) / ".config";
    else
        return std::nullopt;
    return base / "autostart" / (app.context().identifier + ".desktop");
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A string value of the entry (Name): the key file's own escapes.
std::string value_text(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// The file read at start: once an update swapped the folder, the running image's own link names a
// deleted file that no login would start.
std::string self_path() {
    const auto& own = own_file();
    return own ? *own : "corvanta-dudo";
}

}  // namespace

namespace autostart {

std::string exec_arg(const std::string& a) {
    bool plain = !a.empty() && a.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`=%") == std::string::npos;
    if (plain) return a;
    std::string out = "\"";
    for (char c : a) {
        switch (c) {
        // Inside quotes these take a backslash, which the key file's escapes double.
        case '"': case '`': case '$': out += "\\\\"; out += c; break;
        case '\\': out += "\\\\\\\\"; break;
        case '%': out += "%%"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::expected<std::string, std::string> entry_text(const std::string& name,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args) {
    std::string exec = exec_arg(program);
    // GLib checks that the Exec key's program exists before it expands "%%", so a program whose
    // path holds "%" would be refused; started by the shell, the path is expanded like any
    // argument (env would take a path with "=" for a variable).
    if (program.find('%') != std::string::npos)
        exec = "/bin/sh -c " + exec_arg("exec \"$0\" \"$@\"") + " " + exec;
    for (auto& a : args) exec += " " + exec_arg(a);
    if (!valid_utf8(exec) || !valid_utf8(name))
        return std::unexpected("the program's path is not UTF-8, so a login item cannot name it");
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + value_text(name) +
           "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace autostart

Result<void> Autostart::enable() const {
    AppHandle app(core_);
    auto file = autostart_file(app);
    if (!file) return std::unexpected("no home folder to keep the login item in");
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    auto entry = autostart::entry_text(app.context().product_name, self_path(), core_->autostart_args);
    if (!entry) return std::unexpected(entry.error());
    // A fresh name beside the entry, renamed over it: a link or file planted there is never
    // followed or truncated, and two programs enabling at once each write their own.
    if (auto written = files::write_atomically(*file, *entry, 0644); !written)
        return std::unexpected(std::string(std::strerror(written.error())));
    return {};
}

Result<void> Autostart::disable() const {
    auto file = autostart_file(AppHandle(core_));
    if (!file) return std::unexpected("no home folder to keep the login item in");
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

Result<bool> Autostart::is_enabled() const {
    auto file = autostart_file(AppHandle(core_));
    if (!file) return false;
    std::error_code ec;
    return fs::exists(*file, ec);
}

Plugin autostart_plugin(std::vector<std::string> args) {
    Plugin p;
    p.name = "autostart";
    p.init = [args](const AppHandle& app, const Json&) -> Result<void> {
        app.core()->autostart_args = args;
        return {};
    };
    p.handle = [](PluginCall& c) {
        auto as = c.app.autostart();
        if (c.command == "enable" || c.command == "disable") {
            auto r = c.command == "enable" ? as.enable() : as.disable();
            if (r)
                c.responder.resolve(nullptr);
            else
                c.responder.reject(r.error());
            return true;
        }
        if (c.command == "is_enabled") {
            auto r = as.is_enabled();
            if (r)
                c.responder.resolve(*r);
            else
                c.responder.reject(r.error());
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace shell
