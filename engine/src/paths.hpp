// Looking up programs the way a shell would.
#pragma once

#include <string_view>

namespace engine {

// True when an executable regular file of that name is in one of PATH's folders.
bool on_path(std::string_view program);

}  // namespace engine
