// What the command line asks for before anything starts: the usage, the version, how the file was
// built, or a refusal of an argument the program does not know. Anything else starts the program.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace command_line {

struct Reply {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// `args` is the whole command line, the program's name first. None: start the program.
std::optional<Reply> reply(std::span<const std::string> args);

}  // namespace command_line
