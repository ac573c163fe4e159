#include "lib.hpp"
#include "rt/process.hpp"
#include "shell/gtk/backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "config.hpp"
#include "shell/updater/update.hpp"

namespace corvanta_dudo {

int main(int argc, char** argv) {
    // How this file was built, for the release script: before GTK, without a display.
    if (argc == 2 && std::string_view(argv[1]) == "--build-info") {
        std::cout << "corvanta-dudo " << config::kVersion << "\n"
                  << updater::update_source_text() << std::endl;
        return 0;
    }
    // Engine runs still pending when the program ends, by a quit or a signal, end with it.
    rt::end_children_with_program();
    int code = corvanta_dudo_lib::run([&] { return shell::gtk::make_backend(argc, argv); },
                                      std::vector<std::string>(argv, argv + argc));
    // Runtime workers may still be mid-connection when the loop ends: leave without running static
    // destructors and library clean-up underneath them.
    rt::kill_children();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace corvanta_dudo

int main(int argc, char** argv) { return corvanta_dudo::main(argc, argv); }
