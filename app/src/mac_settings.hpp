// The program's own settings file, "mac-settings.json": whether the status item is shown and
// whether open at login has already been switched on once.
#pragma once

#include "shell/shell.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mac_settings {

template <class T>
using Result = shell::Result<T>;

struct Settings {
    bool menuBar = true;
    bool loginDefaultApplied = false;
    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kFileName = "mac-settings.json";
inline constexpr std::string_view kNoFolder = "No settings folder";
// A real settings file is a few dozen bytes; anything past this is not one.
inline constexpr size_t kMaxFileSize = 64 * 1024;

std::optional<std::filesystem::path> path(const shell::AppHandle& app);
Settings load(const shell::AppHandle& app);
Result<void> save(const shell::AppHandle& app, const Settings& settings);
void apply_on_launch(const shell::AppHandle& app);
bool menu_bar_visible(const shell::AppHandle& app);
Result<void> set_menu_bar_visible(const shell::AppHandle& app, bool visible);

// The file's two accepted forms; none when the text is not a valid settings file.
std::optional<Settings> parse(std::string_view text);
// The compact text written to the file.
std::string serialize(const Settings& settings);
// Reads a file whole; none when it is missing, not a regular file, unreadable or too large.
std::optional<std::string> read_small_file(const std::filesystem::path& p, size_t limit);

}  // namespace mac_settings
