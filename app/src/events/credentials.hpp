// The device credentials of one connection attempt: the session files the engine keeps in
// ~/.corvantalink, and the device key in the keychain.
#pragma once

#include "rt/rt.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace events {

struct Session {
    std::string web_url;  // without trailing "/"
    std::optional<std::string> device_id;
    std::string device_key;
};

// Every device key the account service hands out begins with this.
inline constexpr std::string_view kDeviceKeyPrefix = "cvd_";
// The platform's keychain tool.
inline constexpr std::string_view kSecurityTool = "/usr/bin/security";

// A session; none when there is no usable one (missing or unreadable files, another store, a
// malformed key); an error text only from the keychain.
rt::Task<rt::Result<std::optional<Session>>> credentials();
// The device key from the keychain; none when there is no such item.
rt::Task<rt::Result<std::optional<std::string>>> keychain_device_key();
// The keychain service name: CORVANTALINK_KEYCHAIN_SERVICE trimmed, or "corvantalink".
std::string keychain_service();

// Tests run a fake keychain tool (none: back to the platform's).
void set_security_tool_for_tests(std::optional<std::string> path);

}  // namespace events
