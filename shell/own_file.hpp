// This program's own file, read once as the program loads.
//
// /proc/self/exe follows the image, not the path: once an update (by this copy or another one
// running from the same folder) swapped the program's folder, it names the old folder's new
// name with " (deleted)" after it. The path read at load keeps naming the installed program
// and the engine beside it.
#pragma once

#include <expected>
#include <string>

namespace shell {

// The program's file as it was when the program loaded, or the errno of reading it.
const std::expected<std::string, int>& own_file();

}  // namespace shell
