#include "engine/src/agents.hpp"
#include "engine/src/paths.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

namespace engine::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view provider_id = "corvantalink";
constexpr std::string_view provider_header = "[model_providers.corvantalink]";
constexpr std::string_view claude_url_key = "ANTHROPIC_BASE_URL";
constexpr std::string_view claude_token_key = "ANTHROPIC_AUTH_TOKEN";

struct Tool {
    std::string_view id;
    std::string_view program;     // looked up on PATH to tell whether it is installed
    std::string_view dir_env;     // the tool's own variable that moves its settings folder
    std::string_view dir_name;    // its settings folder under HOME otherwise
    std::string_view file_name;   // its settings file in that folder
    std::string_view url_suffix;  // the gateway path that speaks its protocol
};

constexpr Tool tools[] = {
    {"claude", "claude", "CLAUDE_CONFIG_DIR", ".claude", "settings.json", "/anthropic"},
    {"codex", "codex", "CODEX_HOME", ".codex", "config.toml", "/openai/v1"},
};

const Tool* find_tool(std::string_view id) {
    for (auto& t : tools)
        if (t.id == id) return &t;
    return nullptr;
}

fs::path settings_dir(const Tool& t) {
    if (const char* v = std::getenv(std::string(t.dir_env).c_str()); v && *v) return v;
    return session::home() / t.dir_name;
}

fs::path settings_file(const Tool& t) {
    return settings_dir(t) / t.file_name;
}

std::string base_url(const Tool& t) {
    return session::gateway_url_from_environment() + std::string(t.url_suffix);
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::string out;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// What the file held, as a fingerprint: the hash of its bytes, or "absent".
std::string fingerprint(const std::optional<std::string>& content) {
    if (!content) return "absent";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(content->data(), content->size(), digest, &size, EVP_sha256(), nullptr);
    return hex(std::string_view(reinterpret_cast<char*>(digest), size));
}

fs::path state_path() {
    return session::folder() / "agents.json";
}

Json load_state() {
    auto text = session::read_file(state_path());
    if (!text) return Json::object();
    Json j = Json::parse(*text, nullptr, false);
    return j.is_object() ? j : Json::object();
}

Result<void> save_state(const Json& state) {
    if (auto r = session::ensure_folder(); !r) return r;
    return session::write_file_atomic(state_path(), state.dump(2) + "\n",
                                      fs::perms::owner_read | fs::perms::owner_write);
}

std::optional<fs::perms> mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<fs::perms>(st.st_mode & 07777);
}

bool points_at(const Tool& t, std::string_view content, const std::string& url) {
    return t.id == "claude" ? edit::claude_points_at(content, url)
                            : edit::codex_points_at(content, url);
}

// --- TOML lines ------------------------------------------------------------------------------

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

std::string_view trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool is_header(std::string_view line) {
    return trimmed(line).starts_with('[');
}

bool is_our_header(std::string_view line) {
    auto t = trimmed(line);
    if (t == provider_header) return true;
    // Also accept the quoted spelling of the same table name.
    return t == "[model_providers.\"corvantalink\"]";
}

// The value text of `key = value` when the line sets that key, else none.
std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
    auto t = trimmed(line);
    if (!t.starts_with(key)) return std::nullopt;
    auto rest = t.substr(key.size());
    auto after = rest.find_first_not_of(" \t");
    if (after == std::string_view::npos || rest[after] != '=') return std::nullopt;
    auto value = trimmed(rest.substr(after + 1));
    if (auto hash = value.find(" #"); hash != std::string_view::npos)
        value = trimmed(value.substr(0, hash));
    return value;
}

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Index of the top-level `model_provider` line, if any (top level: before the first table).
std::optional<std::size_t> top_level_provider(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_header(lines[i])) return std::nullopt;
        if (key_value(lines[i], "model_provider")) return i;
    }
    return std::nullopt;
}

// Removes our provider table and the blank line this program put before it.
void remove_our_table(std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_our_header(lines[i])) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !is_header(lines[end])) ++end;
        std::size_t begin = i;
        if (begin > 0 && trimmed(lines[begin - 1]).empty()) --begin;
        lines.erase(lines.begin() + static_cast<long>(begin),
                    lines.begin() + static_cast<long>(end));
        i = begin == 0 ? static_cast<std::size_t>(-1) : begin - 1;
    }
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (auto& l : lines) out += l;
    return out;
}

}  // namespace

// --- the edits -------------------------------------------------------------------------------

namespace edit {

Result<std::string> claude_on(std::string_view current, const std::string& url,
                              const std::string& key) {
    Json settings =
        trimmed(current).empty() ? Json::object() : Json::parse(current, nullptr, false);
    if (!settings.is_object()) {
        return std::unexpected(
            failed("Claude Code's settings file is not a JSON object; fix it and try again"));
    }
    if (settings.contains("env") && !settings["env"].is_object()) {
        return std::unexpected(
            failed("Claude Code's settings have an \"env\" that is not an object"));
    }
    settings["env"][claude_url_key] = url;
    settings["env"][claude_token_key] = key;
    return settings.dump(2) + "\n";
}

Result<std::string> claude_off(std::string_view current, std::optional<std::string_view> original,
                               const std::string& url) {
    Json settings = Json::parse(current, nullptr, false);
    if (!settings.is_object()) {
        return std::unexpected(
            failed("Claude Code's settings file is not a JSON object; fix it and try again"));
    }
    Json before = original ? Json::parse(*original, nullptr, false) : Json();
    Json before_env = before.is_object() && before.contains("env") && before["env"].is_object()
                          ? before["env"]
                          : Json::object();
    if (!settings.contains("env") || !settings["env"].is_object()) return settings.dump(2) + "\n";
    Json& env = settings["env"];
    // Only values that are still ours go back; a value the user set since stays.
    auto ours = [&](std::string_view name) {
        if (!env.contains(name) || !env[name].is_string()) return false;
        std::string v = env[name];
        return name == claude_token_key ? v.starts_with(session::key_prefix) : v == url;
    };
    for (auto name : {claude_url_key, claude_token_key}) {
        if (!ours(name)) continue;
        if (before_env.contains(name))
            env[name] = before_env[name];
        else
            env.erase(name);
    }
    if (env.empty() && !(before.is_object() && before.contains("env"))) settings.erase("env");
    return settings.dump(2) + "\n";
}

bool claude_points_at(std::string_view current, const std::string& url) {
    Json settings = Json::parse(current, nullptr, false);
    if (!settings.is_object() || !settings.contains("env") || !settings["env"].is_object())
        return false;
    auto& env = settings["env"];
    return env.contains(claude_url_key) && env[claude_url_key] == url &&
           env.contains(claude_token_key);
}

std::string codex_on(std::string_view current, const std::string& url, const std::string& key) {
    auto lines = split_lines(current);
    remove_our_table(lines);
    std::string provider_line = "model_provider = " + toml_string(provider_id) + "\n";
    if (auto i = top_level_provider(lines))
        lines[*i] = provider_line;
    else
        lines.insert(lines.begin(), provider_line);
    std::string out = join(lines);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n";
    out += std::string(provider_header) + "\n";
    out += "name = \"Corvanta Dudo\"\n";
    out += "base_url = " + toml_string(url) + "\n";
    out += "wire_api = \"responses\"\n";
    out += "http_headers = { \"Authorization\" = " + toml_string("Bearer " + key) + " }\n";
    return out;
}

std::string codex_off(std::string_view current, std::optional<std::string_view> original) {
    auto lines = split_lines(current);
    remove_our_table(lines);
    if (auto i = top_level_provider(lines);
        i && key_value(lines[*i], "model_provider") == toml_string(provider_id)) {
        std::optional<std::string> before;
        if (original) {
            auto old = split_lines(*original);
            if (auto j = top_level_provider(old)) before = old[*j];
        }
        if (before) {
            if (!before->ends_with('\n')) *before += '\n';
            lines[*i] = *before;
        } else {
            lines.erase(lines.begin() + static_cast<long>(*i));
        }
    }
    return join(lines);
}

bool codex_points_at(std::string_view current, const std::string& url) {
    auto lines = split_lines(current);
    auto i = top_level_provider(lines);
    if (!i || key_value(lines[*i], "model_provider") != toml_string(provider_id)) return false;
    bool in_ours = false;
    for (auto& line : lines) {
        if (is_header(line))
            in_ours = is_our_header(line);
        else if (in_ours && key_value(line, "base_url") == toml_string(url))
            return true;
    }
    return false;
}

}  // namespace edit

// --- switching -------------------------------------------------------------------------------

bool known(std::string_view id) {
    return find_tool(id) != nullptr;
}

Json status(std::string_view id) {
    const Tool& t = *find_tool(id);
    std::error_code ec;
    bool installed = on_path(t.program) || fs::is_directory(settings_dir(t), ec);
    auto current = session::read_file(settings_file(t));
    Json state = load_state();
    bool ours = state.contains(t.id) && state[t.id].is_object();
    std::string url = ours ? state[t.id].value("baseUrl", base_url(t)) : base_url(t);
    bool enabled = current && points_at(t, *current, url);
    bool modified = ours && state[t.id].value("written", "") != fingerprint(current);
    return {{"id", t.id}, {"installed", installed}, {"enabled", enabled}, {"modified", modified}};
}

Result<Json> set(std::string_view id, bool on) {
    const Tool& t = *find_tool(id);
    const fs::path file = settings_file(t);
    const fs::path dir = settings_dir(t);
    Json state = load_state();
    auto current = session::read_file(file);
    std::error_code ec;

    if (on) {
        auto loaded = session::load();
        if (!loaded) return std::unexpected(loaded.error());
        auto& s = *loaded;
        if (!s) return std::unexpected("signed_out");
        std::string url = base_url(t);
        bool fresh = !(state.contains(t.id) && state[t.id].is_object());
        if (fresh) {
            Json entry = {{"path", file.string()}, {"existed", current.has_value()}};
            if (current) {
                entry["original"] = hex(*current);
                entry["mode"] = static_cast<int>(
                    mode_of(file).value_or(fs::perms::owner_read | fs::perms::owner_write));
            }
            entry["createdDir"] = fs::exists(dir, ec) ? "" : dir.string();
            state[t.id] = entry;
        }
        Result<std::string> next = t.id == "claude"
                                       ? edit::claude_on(current.value_or(""), url, s->device_key)
                                       : edit::codex_on(current.value_or(""), url, s->device_key);
        if (!next) return std::unexpected(next.error());
        state[t.id]["written"] = fingerprint(*next);
        state[t.id]["baseUrl"] = url;
        if (!fs::exists(dir, ec)) {
            fs::create_directories(dir, ec);
            if (ec)
                return std::unexpected(
                    failed("cannot create " + dir.string() + ": " + ec.message()));
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        }
        // The record of what to give back is written before the file it describes.
        if (auto r = save_state(state); !r) return std::unexpected(r.error());
        auto written =
            session::write_file_atomic(file, *next, fs::perms::owner_read | fs::perms::owner_write);
        if (!written) {
            if (fresh) {
                state.erase(t.id);
                (void)save_state(state);
            }
            return std::unexpected(written.error());
        }
        return Json{{"status", status(id)}};
    }

    if (!(state.contains(t.id) && state[t.id].is_object())) {
        // Nothing recorded: take out only what points at the gateway, if anything.
        if (current && points_at(t, *current, base_url(t))) {
            Result<std::string> next =
                t.id == "claude" ? edit::claude_off(*current, std::nullopt, base_url(t))
                                 : Result<std::string>(edit::codex_off(*current, std::nullopt));
            if (!next) return std::unexpected(next.error());
            auto mode = mode_of(file).value_or(fs::perms::owner_read | fs::perms::owner_write);
            if (auto r = session::write_file_atomic(file, *next, mode); !r)
                return std::unexpected(r.error());
        }
        return Json{{"status", status(id)}};
    }

    Json entry = state[t.id];
    std::optional<std::string> original;
    if (entry.value("existed", false)) {
        original = unhex(entry.value("original", ""));
        if (!original)
            return std::unexpected(failed("the saved copy of " + file.string() + " is damaged"));
    }
    if (fingerprint(current) == entry.value("written", "")) {
        // Untouched since we wrote it: give the user's own file back exactly.
        if (original) {
            auto mode = static_cast<fs::perms>(entry.value("mode", 0600));
            if (auto r = session::write_file_atomic(file, *original, mode); !r)
                return std::unexpected(r.error());
        } else {
            fs::remove(file, ec);
            if (ec)
                return std::unexpected(
                    failed("cannot remove " + file.string() + ": " + ec.message()));
            std::string created = entry.value("createdDir", "");
            if (!created.empty() && fs::is_directory(created, ec) && fs::is_empty(created, ec)) {
                fs::remove(created, ec);
            }
        }
    } else if (current) {
        // Changed outside since: keep the user's changes and take out only our settings.
        Result<std::string> next =
            t.id == "claude"
                ? edit::claude_off(*current, original, entry.value("baseUrl", base_url(t)))
                : Result<std::string>(edit::codex_off(*current, original));
        if (!next) return std::unexpected(next.error());
        auto mode = entry.contains("mode")
                        ? static_cast<fs::perms>(entry.value("mode", 0600))
                        : mode_of(file).value_or(fs::perms::owner_read | fs::perms::owner_write);
        if (auto r = session::write_file_atomic(file, *next, mode); !r)
            return std::unexpected(r.error());
    }
    state.erase(t.id);
    if (auto r = save_state(state); !r) return std::unexpected(r.error());
    return Json{{"status", status(id)}};
}

void turn_all_off() {
    for (auto& t : tools) {
        auto s = status(t.id);
        Json state = load_state();
        if (!state.contains(t.id) && !s["enabled"].get<bool>()) continue;
        if (auto r = set(t.id, false); !r) {
            std::cerr << "corvantalink-engine: could not switch " << t.id
                      << " off: " << error_answer(r.error()).dump() << '\n';
        }
    }
}

void refresh_key(const session::Session&) {
    Json state = load_state();
    for (auto& t : tools) {
        if (state.contains(t.id)) (void)set(t.id, true);
    }
}

}  // namespace engine::agents
