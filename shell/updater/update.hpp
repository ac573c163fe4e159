// The self-update: the manifest and the version order, the check, and download → verify →
// install. Formats are described in shell/plugins/README.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rt/rt.hpp"

namespace updater {

// This build's key in the manifest's "platforms".
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::uint64_t kMaxDownload = std::uint64_t(512) << 20;
inline constexpr auto kStallLimit = std::chrono::seconds(30);

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;  // without the "-"; build metadata is dropped
};
std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: negative, zero or positive.
int compare(const SemVer& a, const SemVer& b);

// The trusted comment a release's signature carries: "corvanta-dudo <version> <platform>".
std::string trusted_comment(std::string_view version, std::string_view platform = kPlatform);

struct Update {
    std::string current_version;
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;  // base64 of the signature file's text
    nlohmann::ordered_json raw;
};

// The manifest's update for `platform` when its version is newer than `current`; none when it
// is not newer or the platform has no entry. Fails on a manifest that does not read.
rt::Result<std::optional<Update>> judge_manifest(std::string_view text, std::string_view current,
                                                 std::string_view platform = kPlatform);

// Fetches the manifest from `endpoint` and judges it.
rt::Task<rt::Result<std::optional<Update>>> check(std::string endpoint, std::string current);

// How often `Progress::chunk` is told at most: a few times a second, each time with the bytes
// received since the last, and once more at the end with the rest.
inline constexpr auto kProgressEvery = std::chrono::milliseconds(250);

struct Progress {
    std::function<void(std::optional<std::uint64_t>)> started;
    std::function<void(std::size_t)> chunk;
};

// Downloads the archive, verifies its signature with `pubkey` (the program's key form) and that
// its trusted comment names exactly this update's version and platform, and replaces
// `program_dir` with it. Blocks: call it from a thread of its own.
rt::Result<void> download_and_install(const Update& update, std::string_view pubkey,
                                      const std::filesystem::path& program_dir,
                                      const Progress& progress,
                                      rt::Clock::duration stall = kStallLimit);

// Where updates come from: the compiled endpoint and key, or in a build made with
// DUDO_TEST_UPDATES the variables CORVANTALINK_UPDATE_URL and CORVANTALINK_UPDATE_PUBKEY
// when they are set.
struct Source {
    std::string endpoint;
    std::string pubkey;
};
Source source_from(const nlohmann::ordered_json& config);

// The line `--build-info` prints about this: the release script refuses a program that does not
// print kUpdatesCompiled.
inline constexpr std::string_view kUpdatesCompiled = "updates: compiled endpoint and key only";
inline constexpr std::string_view kUpdatesFromEnvironment =
    "updates: test build, CORVANTALINK_UPDATE_URL and CORVANTALINK_UPDATE_PUBKEY apply";
std::string_view update_source_text();

}  // namespace updater
