#include "auth.hpp"

// Sign-in and session commands are not wired to the engine yet.
namespace {
const std::string kNotBuilt = "sign-in is not built yet";
}

rt::Task<shell::Result<shell::Json>> AuthState::sign_in(std::function<void(const PendingSignIn&)>) {
    co_return std::unexpected(kNotBuilt);
}

void AuthState::cancel_sign_in() {
    std::optional<rt::UniqueFd> taken;
    {
        std::lock_guard lk(mu);
        taken.swap(login_stdin);
    }
    // `taken` closes here, outside the lock.
}

rt::Task<shell::Result<shell::Json>> AuthState::get(std::string) { co_return std::unexpected(kNotBuilt); }

namespace auth {
rt::Task<shell::Result<shell::Json>> sign_in(shell::AppHandle, shell::Channel) {
    co_return std::unexpected(kNotBuilt);
}
rt::Task<shell::Result<shell::Json>> restore_session(shell::AppHandle) {
    co_return std::unexpected(kNotBuilt);
}
rt::Task<shell::Result<shell::Json>> sign_out(shell::AppHandle) { co_return std::unexpected(kNotBuilt); }
rt::Task<shell::Result<shell::Json>> api_get(shell::AppHandle, std::string) {
    co_return std::unexpected(kNotBuilt);
}
}  // namespace auth
