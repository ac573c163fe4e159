// The device key in the desktop's keyring (the Secret Service: GNOME Keyring, KWallet,
// KeePassXC…), under service = `service_name()` and account "device-key". Every call has a
// deadline and returns at once when there is no session bus, so a missing or stuck keyring never
// holds up a command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/src/answer.hpp"

namespace engine::keyring {

// The codes of a key that is there but cannot be read; never "signed_out", so that the window
// does not sign the user out over a locked or stuck keyring.
inline constexpr std::string_view locked_code = "keychain_locked";
inline constexpr std::string_view timeout_code = "keychain_timeout";
inline constexpr std::string_view unavailable_code = "keychain_unavailable";

// `CORVANTALINK_KEYCHAIN_SERVICE` without white space at its ends, or "corvantalink" when it is
// unset, not UTF-8 or blank — the name the program reads the key under.
std::string service_name();

// Stores the key in the default collection (an unlock or create prompt may appear: signing in is
// the user's own action). The error is a text for diagnostics: no session bus, no Secret Service,
// no usable collection, a dismissed prompt or the deadline.
Result<void> store(std::string_view key);

// The stored key (white space at its ends removed); none when there is no such item. Never
// unlocks. Errors are the codes above; the library's text goes to standard error.
Result<std::optional<std::string>> lookup();

// Deletes the item when it can be done without unlocking; with `only_key`, only while it still
// holds that key (a sign-in may have put a new one there since). Errors are the codes above.
Result<void> remove(std::optional<std::string_view> only_key = std::nullopt);

}  // namespace engine::keyring
