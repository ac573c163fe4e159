// Opens URLs with the desktop's default handler, within the caller's URL scopes.
#include "rt/process.hpp"
#include "shell/shell.hpp"
#include "shell/url_pattern.hpp"

namespace shell {

namespace {

// xdg-open is a dash script: its `echo` turns backslash sequences into other characters, and a
// control character may end or split the text, so what it opens would not be what was checked.
bool plain_text(std::string_view url) {
    for (char ch : url) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    return true;
}

}  // namespace

Plugin opener_plugin() {
    Plugin p;
    p.name = "opener";
    p.handle = [](PluginCall& c) {
        if (c.command != "open_url") return false;
        auto it = c.args.find("url");
        if (it == c.args.end() || !it->is_string()) {
            c.responder.reject(arg_error("plugin:opener|open_url", "url", "expected a string"));
            return true;
        }
        std::string url = it->get<std::string>();
        if (!plain_text(url) || !url_allowed(c.grant, url)) {
            c.responder.reject("Not allowed to open url " + url);
            return true;
        }
        rt::Command cmd{.program = "xdg-open", .args = {url}};
        cmd.out = rt::Stdio::Null;
        cmd.kill_on_drop = false;
        auto child = rt::Child::spawn(rt::context().get_executor(), cmd);
        if (!child) {
            c.responder.reject("Failed to open url: " + child.error());
            return true;
        }
        c.responder.resolve(nullptr);
        return true;
    };
    return p;
}

}  // namespace shell
