// HTML pages a person sees in the browser: the device approval page and the dashboard.
#pragma once

#include <optional>
#include <string>

#include "service/src/state.hpp"

namespace service::pages {

std::string escape(std::string_view text);

// The approval page for a code (none: a form to type one), with an optional notice.
std::string device(const std::optional<PendingCode>& code, const std::string& typed,
                   const std::string& email, const std::string& notice);
std::string dashboard(const Json& me, const Json& devices);
std::string usage(const Json& me, const Json& usage);
std::string connect(const std::string& base_url);

}  // namespace service::pages
