// corvantalink-engine: signs this computer in to Corvanta Dudo and switches AI tools onto the
// organisation's gateway. One run per operation; the answer is one JSON line on standard output.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/src/account.hpp"
#include "engine/src/agents.hpp"
#include "engine/src/desktop.hpp"

namespace {

using engine::Json;
using engine::Result;

constexpr std::string_view usage_text =
    "usage: corvantalink-engine login | logout | whoami | api-get PATH | agent claude|codex on|off "
    "| "
    "desktop-app chatgpt|claude-desktop on|off [--restart] | detect | launch TOOL";

Result<Json> run(const std::vector<std::string>& args) {
    auto usage = [] { return std::unexpected(engine::failed(usage_text)); };
    if (args.empty()) return usage();
    const std::string& cmd = args[0];
    auto n = args.size();
    if (cmd == "login" && n == 1) return engine::account::login();
    if (cmd == "logout" && n == 1) return engine::account::logout();
    if (cmd == "whoami" && n == 1) return engine::account::whoami();
    if (cmd == "api-get" && n == 2) return engine::account::api_get(args[1]);
    if (cmd == "detect" && n == 1) return engine::desktop::detect();
    if (cmd == "agent" && n == 3 && (args[2] == "on" || args[2] == "off")) {
        if (!engine::agents::known(args[1])) return std::unexpected("unknown_tool");
        return engine::agents::set(args[1], args[2] == "on");
    }
    if (cmd == "desktop-app" && (n == 3 || (n == 4 && args[3] == "--restart")) &&
        (args[2] == "on" || args[2] == "off")) {
        if (!engine::desktop::known(args[1])) return std::unexpected("unknown_app");
        return engine::desktop::set(args[1], args[2] == "on", n == 4);
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a write fail (and gives its answer) instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "launch") return engine::desktop::launch(args[1]);
    Result<Json> answer = [&]() -> Result<Json> {
        try {
            engine::agents::clear_stale_temporaries();
            return run(args);
        } catch (const std::exception& e) {
            return std::unexpected(engine::failed(e.what()));
        }
    }();
    engine::print_line(answer ? *answer : engine::error_answer(answer.error()));
    // A cancelled sign-in may leave a request thread behind: end without waiting for it.
    std::fflush(stdout);
    std::_Exit(answer ? 0 : 1);
}
