// Open at login: an XDG autostart entry that starts this executable with the configured
// arguments (for this program exactly one, "--autostart").
#include "shell/core.hpp"
#include "shell/shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Quoting of one argument of a desktop entry's Exec key.
std::string exec_quote(const std::string& a) {
    bool plain = !a.empty() && a.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
    if (plain) return a;
    std::string out = "\"";
    for (char c : a) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

std::string self_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return "corvanta-dudo";
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

Result<void> Autostart::enable() const {
    AppHandle app(core_);
    auto file = autostart_file(app);
    if (!file) return std::unexpected("no home folder to keep the login item in");
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::string exec = exec_quote(self_path());
    for (auto& a : core_->autostart_args)
        exec += " " + exec_quote(a);
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" +
                       app.context().product_name + "\nExec=" + exec +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    fs::path tmp = *file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(std::string(std::strerror(errno)));
        out << text;
        out.flush();
        if (!out) return std::unexpected(std::string(std::strerror(errno)));
    }
    fs::rename(tmp, *file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return std::unexpected(ec.message());
    }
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
