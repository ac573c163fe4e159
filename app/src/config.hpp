// The configuration compiled into the program: identity, the one window, the page's policy,
// build and bundle settings, plugin settings, package information and the default window icon.
#pragma once

#include "shell/shell.hpp"

#include <memory>
#include <string_view>

namespace config {

inline constexpr std::string_view kProductName = "Corvanta Dudo";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "ai.corvanta.dudo";
inline constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost";
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kUpdaterEndpoint = "https://app.corvanta.example/desktop/latest.json";
// The update-signing public key: base64 of a two-line minisign public key.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEM3MUI3Q0MyNkQyQzg2ODcKUldTSGhpeHR3bndieC9ROE"
    "FZOVR5M3cyMVlkTEZncXBpMWpSRGNBb2dYaGZTRDRwNWlkTVBuc2sK";

// A semantic version "MAJOR.MINOR.PATCH" with no leading zeros; false otherwise.
bool valid_semver(std::string_view v);

}  // namespace config

namespace run {

// Builds the application context around the embedded front end and the access rules. Reports and
// throws when a compiled literal does not parse (never with the values given).
shell::Context inner(std::shared_ptr<const shell::AssetProvider> assets,
                     std::shared_ptr<const shell::Authority> authority);

}  // namespace run
