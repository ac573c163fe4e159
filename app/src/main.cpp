#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "command_line.hpp"
#include "lib.hpp"
#include "rt/process.hpp"
#include "shell/gtk/backend.hpp"

namespace corvanta_dudo {

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Help, version and refusals are answered before GTK, without a display or a running program.
    if (auto r = command_line::reply(args)) {
        std::cout << r->out << std::flush;
        std::cerr << r->err << std::flush;
        return r->status;
    }
    // Engine runs still pending when the program ends, by a quit or a signal, end with it.
    rt::end_children_with_program();
    int code = corvanta_dudo_lib::run([&] { return shell::gtk::make_backend(argc, argv); },
                                      std::move(args));
    // Runtime workers may still be mid-connection when the loop ends: leave without running static
    // destructors and library clean-up underneath them.
    rt::kill_children();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace corvanta_dudo

int main(int argc, char** argv) {
    return corvanta_dudo::main(argc, argv);
}
