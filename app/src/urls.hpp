// The account service's base URLs: the web application and the gateway.
#pragma once

#include <string>
#include <string_view>

namespace urls {

// Built-in endpoints of the service this program is deployed against.
inline constexpr std::string_view kDefaultWebUrl = "https://app.corvanta.example";
inline constexpr std::string_view kDefaultGatewayUrl = "https://gateway.corvanta.example";

// From VESKO_WEB_URL / VESKO_GATEWAY_URL when set, valid UTF-8 and not empty, else the built-in
// default; trailing "/" characters removed. Read afresh on every call.
std::string web_url();
std::string gateway_url();

// The rule both follow, for any variable and default.
std::string base_url(const char* variable, std::string_view fallback);
bool valid_utf8(std::string_view s);

}  // namespace urls

using urls::gateway_url;
using urls::web_url;
