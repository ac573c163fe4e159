// Signing in with a device code, cancelling, restoring and ending the session, and reading the
// account service, all through the engine.
#pragma once

#include "rt/process.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

// The code the user confirms in the browser and the page where they approve it; sent to the page
// as {"userCode", "verificationUrl"} in that order.
struct PendingSignIn {
    std::string userCode;
    std::string verificationUrl;
};

// The standard input of the latest "login" engine; closing it asks that engine to stop. Nothing
// is ever written to it.
struct AuthState {
    std::mutex mu;
    std::optional<rt::UniqueFd> login_stdin;

    // Runs one sign-in: the account, or an error text. `on_pending` gets the first pending code
    // only.
    rt::Task<shell::Result<shell::Json>> sign_in(std::function<void(const PendingSignIn&)> on_pending);
    // Takes and closes the stored handle, if any; never waits for the engine.
    void cancel_sign_in();
    // The `body` of the engine's "api-get" answer for `path` (null when absent). Reads no state.
    static rt::Task<shell::Result<shell::Json>> get(std::string path);
};

namespace auth {

// The message of a pending code, members in this order.
shell::Json pending_message(const PendingSignIn& p);

// Command bodies.
rt::Task<shell::Result<shell::Json>> sign_in(shell::AppHandle app, shell::Channel on_pending);
rt::Task<shell::Result<shell::Json>> restore_session(shell::AppHandle app);
rt::Task<shell::Result<shell::Json>> sign_out(shell::AppHandle app);
rt::Task<shell::Result<shell::Json>> api_get(shell::AppHandle app, std::string path);

}  // namespace auth
