// Reading the device key from the desktop's keyring (the Secret Service) in-process, through
// libsecret, without ever unlocking anything: this runs on every reconnect, in the background.
#pragma once

#include <optional>
#include <string>

#include "rt/rt.hpp"

namespace events::keyring {

struct Lookup {
    enum Kind { Found, NoItem, Locked, Failed } kind = NoItem;
    std::string text;  // the secret's bytes (Found) or the library's message (Failed)
};

// The generic password with the given service and the account "device-key". The call runs on a
// thread of its own with a private GLib main context, so it never waits on the window's loop nor
// holds a worker of the runtime. Gives none when `limit` passes first; an abort or the time-out
// cancels the call, which then ends on its own.
rt::Task<std::optional<Lookup>> lookup(std::string service, rt::Clock::duration limit);

}  // namespace events::keyring
