// Matching of the opener's URL patterns. The URL is split the way a browser's URL parser splits it
// (scheme, host, port, the rest), the pattern the way a URL pattern's constructor string is split,
// and each component is compared with "*" meaning "any text". Only what the opener's scopes use
// is supported: literal text and "*" wildcards; a pattern with named groups or regular
// expressions never matches.
#include "shell/url_pattern.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace shell {
namespace {

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

bool is_special(std::string_view scheme) {
    return std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), scheme) !=
           kSpecialSchemes.end();
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

struct Components {
    std::string protocol;
    std::string hostname;
    std::string port;
    std::string pathname;
    std::optional<std::string> search;  // for patterns: none means "any"
    std::optional<std::string> hash;
};

// Splits "text?search#hash" into its three parts.
void split_tail(std::string_view tail, Components& c, bool pattern) {
    auto hash = tail.find('#');
    if (hash != std::string_view::npos) {
        c.hash = std::string(tail.substr(hash + 1));
        tail = tail.substr(0, hash);
    } else if (!pattern) {
        c.hash = "";
    }
    auto query = tail.find('?');
    if (query != std::string_view::npos) {
        c.search = std::string(tail.substr(query + 1));
        tail = tail.substr(0, query);
    } else if (!pattern) {
        c.search = "";
    }
    c.pathname = std::string(tail);
}

std::optional<std::string_view> scheme_of(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return std::nullopt;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':') return s.substr(0, i);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

// Code points a host may not contain.
bool forbidden_in_host(char c) {
    static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
           kForbidden.find(c) != std::string_view::npos;
}

// Parses a URL into its components, or none when a browser would not take it as a URL. Text the
// browser would quietly trim or drop (surrounding blanks, tabs and line breaks, control
// characters) is refused instead: the URL is handed on exactly as given, so what is checked must
// be what is opened.
std::optional<Components> parse_url(std::string_view url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    if (url.empty() || url.front() == ' ' || url.back() == ' ') return std::nullopt;
    auto scheme = scheme_of(url);
    if (!scheme) return std::nullopt;

    Components c;
    c.protocol = to_lower(*scheme);
    std::string_view rest = url.substr(scheme->size() + 1);
    const bool special = is_special(c.protocol);

    bool has_authority = false;
    if (special) {
        // Browsers accept any run of slashes or backslashes before a special URL's host.
        size_t n = 0;
        while (n < rest.size() && (rest[n] == '/' || rest[n] == '\\')) ++n;
        if (c.protocol == "file" && n < 2) {
            split_tail(rest, c, false);
            return c;
        }
        rest.remove_prefix(n);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        size_t end = 0;
        while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
               !(special && rest[end] == '\\')) {
            ++end;
        }
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
        if (host.starts_with('[')) {
            auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view after = host.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
            host = host.substr(0, close + 1);
            for (char ch : host.substr(1, host.size() - 2)) {
                if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.')
                    return std::nullopt;
            }
        } else {
            if (auto colon = host.find(':'); colon != std::string_view::npos) {
                port = host.substr(colon + 1);
                host = host.substr(0, colon);
            }
            for (char ch : host) {
                if (forbidden_in_host(ch) || (special && ch == '%')) return std::nullopt;
            }
        }
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit))
            return std::nullopt;
        if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
        if (special && c.protocol != "file" && host.empty()) return std::nullopt;
        c.hostname = special ? to_lower(host) : std::string(host);
        c.port = std::string(port);
        // A port that is the scheme's default is no port at all.
        if (!c.port.empty()) {
            std::string trimmed = std::to_string(std::stoul(c.port));
            c.port = trimmed == default_port(c.protocol) ? "" : trimmed;
        }
    }
    split_tail(rest, c, false);
    return c;
}

// Splits a pattern of the form "scheme:…" or "scheme://host…". Components the pattern does not
// name match anything; a pattern without "//" (and not of a special scheme) names an empty host.
std::optional<Components> parse_pattern(std::string_view pattern) {
    auto scheme = scheme_of(pattern);
    if (!scheme) return std::nullopt;
    std::string_view rest = pattern.substr(scheme->size() + 1);
    // Named groups, regular expressions and modifiers are not supported here.
    if (rest.find_first_of("(){}\\") != std::string_view::npos) return std::nullopt;

    Components c;
    c.protocol = to_lower(*scheme);
    c.pathname = "*";
    c.port = "*";
    if (rest.starts_with("//") || is_special(c.protocol)) {
        if (rest.starts_with("//")) rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (authority.find('@') != std::string_view::npos) return std::nullopt;
        std::string_view host = authority;
        if (auto colon = host.find(':'); colon != std::string_view::npos) {
            c.port = std::string(host.substr(colon + 1));
            host = host.substr(0, colon);
        }
        c.hostname = to_lower(host);
        if (!rest.empty()) split_tail(rest, c, true);
        return c;
    }
    c.hostname = "";
    c.port = "";
    split_tail(rest, c, true);
    return c;
}

bool optional_glob(const std::optional<std::string>& pattern,
                   const std::optional<std::string>& text) {
    return !pattern || glob_match(*pattern, text.value_or(""), false);
}

bool scope_list_matches(const Json& scope, std::string_view member, std::string_view url) {
    if (!scope.is_object()) return false;
    auto it = scope.find(std::string(member));
    if (it == scope.end() || !it->is_array()) return false;
    for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        auto u = entry.find("url");
        if (u != entry.end() && u->is_string() &&
            url_pattern_matches(u->get_ref<const std::string&>(), url)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    auto p = parse_pattern(pattern);
    auto u = parse_url(url);
    if (!p || !u) return false;
    return glob_match(p->protocol, u->protocol, false) &&
           glob_match(p->hostname, u->hostname, false) && glob_match(p->port, u->port, false) &&
           glob_match(p->pathname, u->pathname, false) && optional_glob(p->search, u->search) &&
           optional_glob(p->hash, u->hash);
}

bool url_allowed(const Grant& grant, std::string_view url) {
    bool denied = scope_list_matches(grant.global_scope, "deny", url);
    bool allowed = scope_list_matches(grant.global_scope, "allow", url);
    for (const auto& scope : grant.command_scopes) {
        denied = denied || scope_list_matches(scope, "deny", url);
        allowed = allowed || scope_list_matches(scope, "allow", url);
    }
    return allowed && !denied;
}

bool glob_match(std::string_view pattern, std::string_view text, bool any_one) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == text[t] || (any_one && pattern[p] == '?'))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool looks_like_link(std::string_view a) {
    auto colon = a.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(a[0]))) return false;
    for (char c : a.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace shell
