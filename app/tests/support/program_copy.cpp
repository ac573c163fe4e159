// The program on the headless shell, driven through its standard input: one JSON line
// {"command", "args"} at a time, each answered by one line {"ok", "value"}. Tests copy it into a
// program folder of their own, where it runs as an installed copy would. `--build-info` answers
// as release 0.2.0 does, so an update archive can carry it.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "lib.hpp"
#include "shell/headless/headless.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--build-info") {
        std::cout << "corvanta-dudo 0.2.0\nupdates: compiled endpoint and key only" << std::endl;
        return 0;
    }
    auto builder = corvanta_dudo_lib::configure();
    auto be = std::make_unique<shell::headless::Backend>();
    auto* backend = be.get();
    auto app = builder.build(corvanta_dudo_lib::build_context(), std::move(be), {argv[0]});
    if (!app) {
        std::cerr << app.error() << std::endl;
        return 1;
    }
    shell::headless::Harness harness(std::move(*app), backend, corvanta_dudo_lib::handle_run_event);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto call = shell::Json::parse(line);
        auto [ok, value] = harness.call_sync(call["command"], call["args"]);
        std::cout << shell::Json{{"ok", ok}, {"value", value}}.dump() << std::endl;
    }
    // As the program itself leaves: without static destructors under running workers.
    std::fflush(nullptr);
    std::_Exit(0);
}
