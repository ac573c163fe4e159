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

// A session; none when there is no usable one (missing or unreadable files, another store, a
// malformed key); an error text only from the keychain.
rt::Task<rt::Result<std::optional<Session>>> credentials();
// The device key from the desktop's keyring (trimmed); none when there is no such item. Never
// unlocks: a locked item is "keychain: locked", no answer within the limit "keychain: timed out",
// any other failure "keychain: " and the library's message.
rt::Task<rt::Result<std::optional<std::string>>> keychain_device_key();
// The keychain service name: CORVANTALINK_KEYCHAIN_SERVICE trimmed, or "corvantalink".
std::string keychain_service();

}  // namespace events
