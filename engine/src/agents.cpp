#include "engine/src/agents.hpp"
#include "engine/src/paths.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "engine/src/codex_toml.hpp"

namespace engine::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view claude_url_key = "ANTHROPIC_BASE_URL";
constexpr std::string_view claude_token_key = "ANTHROPIC_AUTH_TOKEN";
// The user's own key would go to the gateway beside ours; it is held while on.
constexpr std::string_view claude_api_key = "ANTHROPIC_API_KEY";
constexpr auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;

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

std::string_view trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

fs::path state_path() {
    return session::folder() / "agents.json";
}

// The advisory lock beside agents.json, held for a whole read-change-write step. Only engine
// runs take it and none holds it across a network call, so a short wait is all it ever needs;
// a holder that is stuck anyway gets a clear refusal instead of a hang.
class StateLock {
  public:
    static Result<StateLock> take(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        if (auto r = session::ensure_folder(); !r) return std::unexpected(r.error());
        fs::path path = session::folder() / "agents.lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return std::unexpected(
                failed("cannot open " + path.string() + ": " + std::strerror(errno)));
        }
        StateLock lock(fd);
        auto until = std::chrono::steady_clock::now() + patience;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return std::unexpected(
                    failed("cannot lock " + path.string() + ": " + std::strerror(errno)));
            }
            if (std::chrono::steady_clock::now() >= until) {
                return std::unexpected(
                    failed("another switch of the coding tools is still running; try again"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return lock;
    }
    StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StateLock& operator=(StateLock&&) = delete;
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

  private:
    explicit StateLock(int fd) : fd_(fd) {}
    int fd_;
};

// The record of every tool we switched on; a record we cannot read is never taken for none.
Result<Json> load_state() {
    auto text = session::read_file(state_path());
    if (!text) return std::unexpected(text.error());
    if (!*text) return Json::object();
    Json j = Json::parse(**text, nullptr, false);
    if (!j.is_object()) {
        return std::unexpected(failed(state_path().string() +
                                      " is damaged, so the tools' own settings cannot be put "
                                      "back safely; remove it and check the tools' settings"));
    }
    return j;
}

Result<void> save_state(const Json& state) {
    if (auto r = session::ensure_folder(); !r) return r;
    return session::write_file_atomic(state_path(), state.dump(2) + "\n", owner_rw);
}

std::optional<fs::perms> mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<fs::perms>(st.st_mode & 07777);
}

// A file the user made read-only (or one we may not change) is not replaced behind their back.
Result<void> check_writable(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};  // absent: nothing to respect
    if (!(st.st_mode & S_IWUSR)) {
        return std::unexpected(
            failed(file.string() + " is read-only; make it writable and try again"));
    }
    if (::access(file.c_str(), W_OK) != 0) {
        return std::unexpected(
            failed("cannot write " + file.string() + ": " + std::strerror(errno)));
    }
    return {};
}

bool points_at(const Tool& t, std::string_view content, const std::string& url) {
    return t.id == "claude" ? edit::claude_points_at(content, url)
                            : codex_toml::points_at(content, url);
}

using Content = std::optional<std::string>;

const Json* record_of(const Json& state, const Tool& t) {
    auto it = state.find(t.id);
    return it != state.end() && it->is_object() ? &*it : nullptr;
}

// The file holds nothing of ours: it is the user's own file, byte for byte as it was before the
// first "on". A run killed between writing the record and the file (or between giving the file
// back and dropping the record) leaves it so; a file with nothing of ours is never edited back.
// (A file that did not exist and is missing again was deleted while on, which shows as a change.)
bool as_before(const Json& entry, const Content& current) {
    if (!entry.value("existed", false)) return false;
    auto original = unhex(entry.value("original", ""));
    return original && current && *current == *original;
}

// `state` null when the record could not be read; `current` an error when the file could not.
Json status_of(const Tool& t, const Json* state, const Result<Content>& current) {
    std::error_code ec;
    bool installed = on_path(t.program) || fs::is_directory(settings_dir(t), ec);
    const Json* entry = state ? record_of(*state, t) : nullptr;
    bool enabled = false, modified = false;
    if (!current) {
        // We cannot look: say what we last did, and that the file was changed since.
        enabled = modified = entry != nullptr;
    } else {
        std::string url = entry ? entry->value("baseUrl", base_url(t)) : base_url(t);
        enabled = *current && points_at(t, **current, url);
        modified =
            entry && !as_before(*entry, *current) &&
            (entry->value("edited", false) || entry->value("written", "") != fingerprint(*current));
    }
    return {{"id", t.id}, {"installed", installed}, {"enabled", enabled}, {"modified", modified}};
}

// The values the user had that "off" puts back: from the record, or for a record written before
// it kept them, from the saved copy of the user's file.
Json held_of(const Tool& t, const Json& entry, const Content& original) {
    if (entry.contains("held") && entry["held"].is_object()) return entry["held"];
    Json held = Json::object();
    if (!original) return held;
    if (t.id == "claude") {
        if (auto e = edit::claude_on(*original, "", "", held)) held = e->held;
    } else if (auto e = codex_toml::on(*original, "", "")) {
        if (e->replaced_provider) held["model_provider"] = *e->replaced_provider;
    }
    return held;
}

Result<std::string> edit_off(const Tool& t, std::string_view current, const Json& held,
                             const std::string& url, bool had_env) {
    if (t.id == "claude") return edit::claude_off(current, held, url, had_env);
    std::optional<std::string> provider;
    if (held.contains("model_provider") && held["model_provider"].is_string())
        provider = held["model_provider"].get<std::string>();
    return codex_toml::off(current, provider);
}

Result<Json> switch_on(const Tool& t, Json& state, const Content& current,
                       const std::string& device_key) {
    const fs::path file = settings_file(t), dir = settings_dir(t);
    if (auto w = check_writable(file); !w) return std::unexpected(w.error());
    std::string url = base_url(t);
    std::error_code ec;
    const Json previous = state.contains(t.id) ? state[t.id] : Json();
    const Json* old = record_of(state, t);
    // A file deleted while on leaves nothing of the user's to give back, and one that is the
    // user's own again holds nothing of ours: start afresh.
    bool fresh = !old || !current || as_before(*old, current);
    Json entry;
    if (fresh) {
        entry = {{"path", file.string()}, {"existed", current.has_value()}};
        if (current) {
            entry["original"] = hex(*current);
            entry["mode"] = static_cast<int>(mode_of(file).value_or(owner_rw));
        }
        entry["createdDir"] = fs::exists(dir, ec) ? "" : dir.string();
        entry["held"] = Json::object();
        if (t.id == "claude") {
            Json j = current ? Json::parse(*current, nullptr, false) : Json();
            entry["hadEnv"] = j.is_object() && j.contains("env");
        }
    } else {
        entry = *old;
        if (entry.value("written", "") != fingerprint(current)) entry["edited"] = true;
        Content original;
        if (entry.value("existed", false)) original = unhex(entry.value("original", ""));
        entry["held"] = held_of(t, entry, original);
    }

    std::string next;
    if (t.id == "claude") {
        auto e = edit::claude_on(current.value_or(""), url, device_key, entry["held"]);
        if (!e) return std::unexpected(e.error());
        next = std::move(e->text);
        entry["held"] = std::move(e->held);
    } else {
        auto e = codex_toml::on(current.value_or(""), url, device_key);
        if (!e) return std::unexpected(e.error());
        next = std::move(e->text);
        if (e->replaced_provider) entry["held"]["model_provider"] = *e->replaced_provider;
    }
    entry["written"] = fingerprint(next);
    entry["baseUrl"] = url;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(failed("cannot create " + dir.string() + ": " + ec.message()));
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    // The record of what to give back is written before the file it describes.
    state[t.id] = entry;
    if (auto r = save_state(state); !r) return std::unexpected(r.error());
    if (auto written = session::write_file_atomic(file, next, owner_rw); !written) {
        if (previous.is_null())
            state.erase(t.id);
        else
            state[t.id] = previous;
        (void)save_state(state);
        return std::unexpected(written.error());
    }
    return Json{{"status", status_of(t, &state, session::read_file(file))}};
}

Result<Json> switch_off(const Tool& t, Json& state, const Content& current) {
    const fs::path file = settings_file(t);
    std::error_code ec;
    const Json* found = record_of(state, t);
    if (!found) {
        // Nothing recorded: take out only what points at the gateway, if anything.
        if (current && points_at(t, *current, base_url(t))) {
            if (auto w = check_writable(file); !w) return std::unexpected(w.error());
            auto next = edit_off(t, *current, Json::object(), base_url(t), false);
            if (!next) return std::unexpected(next.error());
            if (auto r = session::write_file_atomic(file, *next, mode_of(file).value_or(owner_rw));
                !r)
                return std::unexpected(r.error());
        }
        return Json{{"status", status_of(t, &state, session::read_file(file))}};
    }

    const Json entry = *found;
    if (as_before(entry, current)) {
        // Nothing of ours in it: the record just goes.
        state.erase(t.id);
        if (auto r = save_state(state); !r) return std::unexpected(r.error());
        return Json{{"status", status_of(t, &state, session::read_file(file))}};
    }
    Content original;
    if (entry.value("existed", false)) {
        original = unhex(entry.value("original", ""));
        if (!original)
            return std::unexpected(failed("the saved copy of " + file.string() + " is damaged"));
    }
    auto mode = entry.contains("mode") ? static_cast<fs::perms>(entry.value("mode", 0600))
                                       : mode_of(file).value_or(owner_rw);
    bool untouched =
        fingerprint(current) == entry.value("written", "") && !entry.value("edited", false);
    if (current || untouched) {
        if (auto w = check_writable(file); !w) return std::unexpected(w.error());
    }
    if (untouched) {
        // Untouched since we wrote it: give the user's own file back exactly.
        if (original) {
            if (auto r = session::write_file_atomic(file, *original, mode); !r)
                return std::unexpected(r.error());
        } else {
            // Through a link to the file we made: the link itself was the user's and stays.
            auto made = session::write_target(file);
            if (!made) return std::unexpected(made.error());
            fs::remove(*made, ec);
            if (ec)
                return std::unexpected(
                    failed("cannot remove " + made->string() + ": " + ec.message()));
            std::string created = entry.value("createdDir", "");
            if (!created.empty() && fs::is_directory(created, ec) && fs::is_empty(created, ec))
                fs::remove(created, ec);
        }
    } else if (current) {
        // Changed outside since: keep the user's changes and take out only our settings.
        auto next = edit_off(t, *current, held_of(t, entry, original),
                             entry.value("baseUrl", base_url(t)), entry.value("hadEnv", true));
        if (!next) return std::unexpected(next.error());
        if (auto r = session::write_file_atomic(file, *next, mode); !r)
            return std::unexpected(r.error());
    }
    state.erase(t.id);
    if (auto r = save_state(state); !r) return std::unexpected(r.error());
    return Json{{"status", status_of(t, &state, session::read_file(file))}};
}

// One tool's switch (on with that key, off without one); the caller holds the lock and has read
// the record.
Result<Json> set_locked(const Tool& t, const std::optional<std::string>& key, Json& state) {
    auto current = session::read_file(settings_file(t));
    if (!current) return std::unexpected(current.error());
    return key ? switch_on(t, state, *current, *key) : switch_off(t, state, *current);
}

void report(const Tool& t, const std::string& error) {
    std::cerr << "corvantalink-engine: could not switch " << t.id
              << " off: " << error_answer(error).dump() << '\n';
}

}  // namespace

// --- the edits -------------------------------------------------------------------------------

namespace edit {

Result<Claude> claude_on(std::string_view current, const std::string& url, const std::string& key,
                         Json held) {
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
    if (!held.is_object()) held = Json::object();
    Json& env = settings["env"];
    if (env.is_null()) env = Json::object();
    auto ours = [&](std::string_view name) {
        const Json& v = env.at(std::string(name));
        if (name == claude_api_key || !v.is_string()) return false;
        std::string text = v.get<std::string>();
        return name == claude_token_key ? text.starts_with(session::key_prefix) : text == url;
    };
    for (auto name : {claude_url_key, claude_token_key, claude_api_key}) {
        if (env.contains(name) && !ours(name)) held[std::string(name)] = env[std::string(name)];
    }
    env[std::string(claude_url_key)] = url;
    env[std::string(claude_token_key)] = key;
    env.erase(std::string(claude_api_key));
    return Claude{settings.dump(2) + "\n", held};
}

Result<std::string> claude_off(std::string_view current, const Json& held, const std::string& url,
                               bool had_env) {
    Json settings = Json::parse(current, nullptr, false);
    if (!settings.is_object()) {
        return std::unexpected(
            failed("Claude Code's settings file is not a JSON object; fix it and try again"));
    }
    if (settings.contains("env") && !settings["env"].is_object()) return settings.dump(2) + "\n";
    Json& env = settings["env"];
    if (env.is_null()) env = Json::object();
    // Only values that are still ours go back; a value the user set since stays.
    auto ours = [&](std::string_view name) {
        if (!env.contains(name) || !env[std::string(name)].is_string()) return false;
        std::string v = env[std::string(name)];
        return name == claude_token_key ? v.starts_with(session::key_prefix) : v == url;
    };
    auto held_value = [&](std::string_view name) -> const Json* {
        auto it = held.is_object() ? held.find(std::string(name)) : held.end();
        return held.is_object() && it != held.end() ? &*it : nullptr;
    };
    for (auto name : {claude_url_key, claude_token_key}) {
        if (!ours(name)) continue;
        if (auto* v = held_value(name))
            env[std::string(name)] = *v;
        else
            env.erase(std::string(name));
    }
    if (auto* v = held_value(claude_api_key); v && !env.contains(claude_api_key))
        env[std::string(claude_api_key)] = *v;
    if (env.empty() && !had_env) settings.erase("env");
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

}  // namespace edit

// --- switching -------------------------------------------------------------------------------

bool known(std::string_view id) {
    return find_tool(id) != nullptr;
}

Json status(std::string_view id) {
    const Tool& t = *find_tool(id);
    // Detection reads without waiting long: every file is replaced whole, so an unlocked read
    // still sees one state or the other.
    auto lock = StateLock::take(std::chrono::seconds(2));
    auto state = load_state();
    return status_of(t, state ? &*state : nullptr, session::read_file(settings_file(t)));
}

Result<Json> set(std::string_view id, bool on) {
    const Tool& t = *find_tool(id);
    if (!on) {
        auto lock = StateLock::take();
        if (!lock) return std::unexpected(lock.error());
        auto state = load_state();
        if (!state) return std::unexpected(state.error());
        return set_locked(t, std::nullopt, *state);
    }
    // The session is read before the lock (reading the key may wait on the desktop's keyring),
    // and checked again under it: a sign-out ends the session before it switches the tools off,
    // so a switch that gets the lock after that point must not put a tool on the old key.
    for (int attempt = 0;; ++attempt) {
        auto loaded = session::load();
        if (!loaded) return std::unexpected(loaded.error());
        auto& s = *loaded;
        if (!s) return std::unexpected("signed_out");
        auto lock = StateLock::take();
        if (!lock) return std::unexpected(lock.error());
        if (!session::holds(*s)) {
            // Signed out, or signed in anew, since: read the session again.
            if (attempt < 3) continue;
            return std::unexpected("signed_out");
        }
        auto state = load_state();
        if (!state) return std::unexpected(state.error());
        return set_locked(t, s->device_key, *state);
    }
}

void turn_all_off(std::optional<std::string> only_for_key) {
    if (only_for_key) {
        // A sign-in made since holds another key, and the tools now belong to it.
        auto s = session::load();
        if (s && *s && (*s)->device_key != *only_for_key) return;
    }
    auto lock = StateLock::take();
    if (!lock) {
        std::cerr << "corvantalink-engine: could not switch the tools off: "
                  << error_answer(lock.error()).dump() << '\n';
        return;
    }
    auto state = load_state();
    if (!state) {
        for (auto& t : tools) report(t, state.error());
        return;
    }
    for (auto& t : tools) {
        auto current = session::read_file(settings_file(t));
        bool ours = record_of(*state, t) != nullptr;
        if (!ours && !(current && *current && points_at(t, **current, base_url(t)))) continue;
        if (auto r = set_locked(t, std::nullopt, *state); !r) report(t, r.error());
    }
}

void clear_stale_temporaries() {
    for (auto name : {"agents.json", "auth.json", "auth-session.json"})
        session::clear_stale_temporaries(session::folder() / name);
    for (auto& t : tools) {
        auto target = session::write_target(settings_file(t));
        session::clear_stale_temporaries(target ? *target : settings_file(t));
    }
}

void refresh_key(const session::Session& session) {
    auto lock = StateLock::take();
    if (!lock) return;
    auto state = load_state();
    if (!state) return;
    for (auto& t : tools) {
        if (!record_of(*state, t)) continue;
        if (auto r = set_locked(t, session.device_key, *state); !r) {
            std::cerr << "corvantalink-engine: could not give " << t.id
                      << " the new key: " << error_answer(r.error()).dump() << '\n';
        }
    }
}

}  // namespace engine::agents
