#include "lib.hpp"
#include "shell/gtk/backend.hpp"

namespace corvanta_dudo {

int main(int argc, char** argv) {
    return corvanta_dudo_lib::run([&] { return shell::gtk::make_backend(argc, argv); },
                                  std::vector<std::string>(argv, argv + argc));
}

}  // namespace corvanta_dudo

int main(int argc, char** argv) { return corvanta_dudo::main(argc, argv); }
