// The process and deep-link plugins' page commands.
#include "shell/shell.hpp"

namespace shell {

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.handle = [](PluginCall& c) {
        if (c.command == "restart") {
            c.responder.resolve(nullptr);
            c.app.restart();
            return true;
        }
        if (c.command == "exit") {
            int code = 0;
            if (auto it = c.args.find("code"); it != c.args.end() && it->is_number_integer())
                code = it->get<int>();
            c.responder.resolve(nullptr);
            c.app.exit(code);
            return true;
        }
        return false;
    };
    return p;
}

// Links reach the program natively (AppHandle::on_open_urls); the page has no deep-link commands.
Plugin deep_link_plugin() {
    Plugin p;
    p.name = "deep-link";
    p.handle = [](PluginCall&) { return false; };
    return p;
}

}  // namespace shell
