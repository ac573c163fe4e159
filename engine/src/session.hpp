// The signed-in session in "~/.corvantalink": "auth-session.json" {store, webUrl, deviceId} and
// the device key, in the desktop's keyring or in "auth.json" {deviceKey}. Files are replaced atomically and readable by the owner only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/src/answer.hpp"

namespace engine::session {

inline constexpr std::string_view key_prefix = "cvd_";

// A key that can go into a header line: the prefix, then no blank, control or non-ASCII byte.
bool usable_key(std::string_view key);

struct Session {
    std::string web_url;
    std::string device_id;
    std::string device_key;
};

// $HOME (empty when unset: the folder is then relative to the current one).
std::filesystem::path home();
std::filesystem::path folder();

// The session, or none when signed out (missing or unusable files, no item in the keyring); an
// error code (keyring::locked_code…) when the key is kept in a keyring that cannot give it now.
Result<std::optional<Session>> load();
// True while the session files still name this session (same device and service, and for a key
// kept in "auth.json", the same key). Never asks the keyring, so it may be used under a lock.
bool holds(const Session& session);
// Keeps the key in the keyring (store "keychain") when one takes it, else in "auth.json".
Result<void> save(const Session& session);
// The two steps of `save`: the keyring's, which may wait (for the keyring and its unlock prompt),
// and then the files', which never does; the session exists only once the files are written.
enum class Store { keychain, file };
Store store_key(const Session& session);
Result<void> save_files(const Session& session, Store store);
// Removes both files and the keyring's item; missing ones are not an error.
Result<void> remove();
// Deletes the keyring's item of a session kept there while it holds `key` (a revoked one);
// failures are only reported on stderr.
void forget_key(std::string_view key);

// Creates the session folder (owner-only) when it is missing.
Result<void> ensure_folder();
// Writes a file whole through a temporary file and a rename, with the given permissions. A
// symbolic link is written through (to its target, created when missing) and stays a link; the
// temporary file is owner-only until the rename.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               std::filesystem::perms perms);
// The file that a write to `path` changes: the end of its chain of symbolic links, or `path`.
Result<std::filesystem::path> write_target(const std::filesystem::path& path);
// Removes the temporary files that runs killed while writing `path` left beside it (a run that is
// still writing keeps its own).
void clear_stale_temporaries(const std::filesystem::path& path);
// Reads a whole file: its bytes, none when it does not exist, or an error ("failed:…" with the
// system's text) for every other failure, so that a file we cannot read is never taken for one
// that is not there. Only a regular file (after links) of at most 8 MB is read; a FIFO, a device
// or a socket is refused without waiting on it.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// The web base URL from `CORVANTALINK_WEB_URL` (trailing "/" removed), else the built-in one.
std::string web_url_from_environment();
std::string gateway_url_from_environment();

}  // namespace engine::session
