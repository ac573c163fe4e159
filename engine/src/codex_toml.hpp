// Codex's "config.toml", edited in place: a TOML parser finds the keys and tables, the edit
// changes only the text at the positions it reports (comments and layout stay), and every result
// is parsed again before anyone may write it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/src/answer.hpp"

namespace engine::codex_toml {

struct Edit {
    std::string text;
    // The source text of the user's own top-level `model_provider` value that the edit replaced.
    std::optional<std::string> replaced_provider;
};

// Our provider table, with `model_provider` pointing at it; fails ("failed:…") when the file does
// not parse or the result would not.
Result<Edit> on(std::string_view current, const std::string& base_url, const std::string& key);

// Takes our table out and puts `provider` (a value's source text) back as the top-level
// `model_provider` when that still names ours; without one the key goes.
Result<std::string> off(std::string_view current, std::optional<std::string_view> provider);

// True when the file parses and sends Codex to our provider at that base URL.
bool points_at(std::string_view current, const std::string& base_url);

// The parser's complaint about the text, or none when it is valid TOML.
std::optional<std::string> problem(std::string_view text);

}  // namespace engine::codex_toml
