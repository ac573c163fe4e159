// The main window's access rules. The page's own commands need no rule; every "plugin:NAME|CMD"
// command runs only when the capability `main-window-access` grants it to the calling window.
// The shell's and plugins' permission manifests and the capability are compiled in; they are
// resolved into the rules once at start and never change afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace capability {

using shell::Json;
using shell::Result;

// Allow and deny lists of scope objects such as {"url": "https://*"}.
struct Scope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct Permission {
    std::string identifier;  // "allow-start-dragging"
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<Scope> scope;
};

// A named list of permissions; members are local names or "manifest:name".
struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::string key;  // "core:window", "opener", …
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;
    std::optional<PermissionSet> default_set;
};

using Manifests = std::map<std::string, Manifest, std::less<>>;

// The fifteen manifests of the shell core and the five plugins.
const Manifests& manifests();

struct PermissionEntry {
    std::string identifier;  // "manifest:name"
    std::optional<Scope> scope;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;   // label patterns
    std::vector<std::string> webviews;  // label patterns
    bool local = true;                  // granted to the embedded page
    std::vector<std::string> remote_urls;
    std::vector<PermissionEntry> permissions;
};

// `main-window-access`: what the page in the window "main" may do.
Capability main_window_access();

enum class ExecutionContext { Local, Remote };

struct GrantEntry {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<int> scope_id;
    ExecutionContext context = ExecutionContext::Local;
};

struct ResolvedRules {
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;  // by "plugin:NAME|CMD"
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
    std::map<int, Scope> command_scopes;                      // numbered from 1
    std::map<std::string, Scope, std::less<>> global_scopes;  // by plugin
};

// Expands the capabilities' permission sets against the manifests. Fails on a permission no
// manifest has.
Result<ResolvedRules> resolve(const Manifests& manifests,
                              const std::vector<Capability>& capabilities);

// The check the shell makes for each call from a page.
class RuntimeAuthority final : public shell::Authority {
  public:
    // Fails when a window pattern does not parse.
    static Result<std::shared_ptr<const RuntimeAuthority>> create(ResolvedRules rules);
    std::optional<shell::Grant> check(std::string_view key, std::string_view window_label,
                                      bool local_origin) const override;
    const ResolvedRules& rules() const { return rules_; }

  private:
    explicit RuntimeAuthority(ResolvedRules rules) : rules_(std::move(rules)) {}
    ResolvedRules rules_;
};

// The program's rules, resolved from the compiled manifests and `main_window_access`.
Result<std::shared_ptr<const shell::Authority>> authority();

// Label patterns: "*" any run of characters, "?" any one character. Brackets, braces and
// backslashes (classes and alternatives elsewhere) are refused rather than taken literally.
Result<void> check_window_pattern(std::string_view pattern);
bool window_pattern_matches(std::string_view pattern, std::string_view label);

}  // namespace capability
