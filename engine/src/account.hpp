// Device sign-in and the account reads that use the session's device key.
#pragma once

#include <string>

#include "engine/src/answer.hpp"

namespace engine::account {

// "login": prints {"event":"pending",…} once the code is known, then gives {"me":…} or the
// error code. End of file on standard input ends it at once with "cancelled".
Result<Json> login();
// "whoami": {"me":…}, or {} when signed out.
Result<Json> whoami();
// "api-get": {"body":…} of the service's JSON answer for the path.
Result<Json> api_get(const std::string& path);
// "logout": revokes the device at the service when it can and removes the session.
Result<Json> logout();

}  // namespace engine::account
