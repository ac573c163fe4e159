// Puts Claude Code and Codex on the organisation's gateway by editing their own settings files,
// and back: what was replaced is kept in "~/.corvantalink/agents.json" so that "off" gives the
// user's files back exactly as they were, or, when they were edited since, takes out only our
// settings. Every step that reads and changes that record or the tools' files holds an advisory
// lock on "agents.lock" beside it, so switches from several engines at once cannot lose a record.
#pragma once

#include <optional>
#include <string>

#include "engine/src/answer.hpp"
#include "engine/src/session.hpp"

namespace engine::agents {

bool known(std::string_view id);

// {id, installed, enabled, modified}. A settings file that cannot be read does not fail the
// detection: the tool is then reported as this program last left it.
Json status(std::string_view id);

// "agent ID on|off": the tool's new status, or "signed_out" (turning on without a session), or
// "failed" with the reason when a file cannot be read, written or edited safely (nothing is
// changed then).
Result<Json> set(std::string_view id, bool on);

// Turns every agent that this program switched on back off; one that cannot be switched off is
// reported on standard error and left as it is. With a key, only while the session still holds
// that key: an answer about an older device must not switch off a newer sign-in's tools.
void turn_all_off(std::optional<std::string> only_for_key = std::nullopt);

// Removes what runs killed while writing left beside the session's and the tools' files
// (temporary copies that may hold the device key).
void clear_stale_temporaries();

// After a new sign-in, agents that are on get the new device key.
void refresh_key(const session::Session& session);

// The settings-file edits, kept apart from the files so they can be checked on their own.
namespace edit {
struct Claude {
    std::string text;
    // The user's own values of the variables we set or take out while on (ANTHROPIC_BASE_URL,
    // ANTHROPIC_AUTH_TOKEN, ANTHROPIC_API_KEY), to be put back by `claude_off`.
    Json held;
};
// `held` is what earlier switches already hold; values found in `current` replace them.
Result<Claude> claude_on(std::string_view current, const std::string& base_url,
                         const std::string& key, Json held = Json::object());
// Puts the held values back where ours still stand (and a held API key where none stands);
// without `had_env` an "env" left empty goes too.
Result<std::string> claude_off(std::string_view current, const Json& held, const std::string& url,
                               bool had_env);
bool claude_points_at(std::string_view current, const std::string& base_url);
}  // namespace edit

}  // namespace engine::agents
