// A small page built into the program, served until the front end is embedded.
#pragma once

#include "shell/shell.hpp"

#include <memory>

namespace placeholder_page {
std::shared_ptr<const shell::AssetProvider> provider();
}
