// Signing in with a device code, cancelling, restoring and ending the session, and reading the
// account service, all through the engine.
#pragma once

#include "rt/process.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

struct PendingSignIn {
    std::string userCode;
    std::string verificationUrl;
};

// The standard input of the latest "login" engine; closing it asks that engine to stop.
struct AuthState {
    std::mutex mu;
    std::optional<rt::UniqueFd> login_stdin;

    // Runs one sign-in; `on_pending` gets the first pending code only.
    rt::Task<shell::Result<shell::Json>> sign_in(std::function<void(const PendingSignIn&)> on_pending);
    // Takes and closes the stored handle, if any.
    void cancel_sign_in();
    // The `body` of the engine's "api-get" answer for `path` (null when absent).
    static rt::Task<shell::Result<shell::Json>> get(std::string path);
};

namespace auth {

// Command bodies.
rt::Task<shell::Result<shell::Json>> sign_in(shell::AppHandle app, shell::Channel on_pending);
rt::Task<shell::Result<shell::Json>> restore_session(shell::AppHandle app);
rt::Task<shell::Result<shell::Json>> sign_out(shell::AppHandle app);
rt::Task<shell::Result<shell::Json>> api_get(shell::AppHandle app, std::string path);

}  // namespace auth
