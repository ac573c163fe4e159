// Puts Claude Code and Codex on the organisation's gateway by editing their own settings files,
// and back: what was replaced is kept in "~/.corvantalink/agents.json" so that "off" gives the
// user's files back exactly as they were.
#pragma once

#include <optional>
#include <string>

#include "engine/src/answer.hpp"
#include "engine/src/session.hpp"

namespace engine::agents {

bool known(std::string_view id);

// {id, installed, enabled, modified}.
Json status(std::string_view id);

// "agent ID on|off": the tool's new status, or "signed_out" (turning on without a session).
Result<Json> set(std::string_view id, bool on);

// Turns every agent that this program switched on back off (sign-out); one that cannot be
// switched off is reported on standard error and left as it is.
void turn_all_off();

// After a new sign-in, agents that are on get the new device key.
void refresh_key(const session::Session& session);

// The settings-file edits, kept apart from the files so they can be checked on their own.
namespace edit {
Result<std::string> claude_on(std::string_view current, const std::string& base_url,
                              const std::string& key);
// Puts back the original's values of the gateway settings that still hold ours.
Result<std::string> claude_off(std::string_view current, std::optional<std::string_view> original,
                               const std::string& url);
bool claude_points_at(std::string_view current, const std::string& base_url);

std::string codex_on(std::string_view current, const std::string& base_url, const std::string& key);
// Removes our provider table and puts back the original's top-level `model_provider`.
std::string codex_off(std::string_view current, std::optional<std::string_view> original);
bool codex_points_at(std::string_view current, const std::string& base_url);
}  // namespace edit

}  // namespace engine::agents
