// URL patterns of the opener's scopes ("https://*", "mailto:*", …) and the opener's URL check.
#pragma once

#include "shell/shell.hpp"

#include <string_view>

namespace shell {

// "*" matches any run of characters, "?" (when `any_one`) any one character, everything else
// itself.
bool glob_match(std::string_view pattern, std::string_view text, bool any_one);

bool url_pattern_matches(std::string_view pattern, std::string_view url);
// Allowed when the URL matches an allow pattern of the grant's global scope or one of its command
// scopes, and no deny pattern.
bool url_allowed(const Grant& grant, std::string_view url);

// Whether a command-line argument is a link ("scheme:rest", the scheme as URLs spell it).
bool looks_like_link(std::string_view argument);

}  // namespace shell
