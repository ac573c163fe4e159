// URLs as browsers read them: the URL Standard's basic parser (absolute URLs, no base) and its
// serialiser. Opened links are compared in this serialised form, so "CorvantaLink://launch/pi"
// and "corvantalink://launch/pi" are the same link while a host in capitals is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: domain, opaque host, IPv4, or "[IPv6]"
    std::optional<std::uint16_t> port;
    bool has_opaque_path = false;
    std::string opaque_path;        // when has_opaque_path
    std::vector<std::string> path;  // segments otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute URL; none when the standard's parser fails. Invalid UTF-8 in the input
// reads as U+FFFD.
std::optional<Url> parse(std::string_view input);

// The standard serialisation (fragment included).
std::string serialize(const Url& u);

}  // namespace url
