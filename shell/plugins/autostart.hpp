// The open-at-login entry's text, apart from where it is written, so it can be checked on its own.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace shell::autostart {

// One argument of a desktop entry's Exec key: quoted when it needs to be, with the escapes of
// the Exec key applied first and the escapes of every string value on top ("%" as "%%",
// a backslash in quotes as four).
std::string exec_arg(const std::string& arg);

// The whole "[Desktop Entry]" text that starts `program` with `args`; an error when a value
// cannot be put in a desktop entry at all (it must be UTF-8).
std::expected<std::string, std::string> entry_text(const std::string& name,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args);

}  // namespace shell::autostart
