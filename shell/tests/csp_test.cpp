/*
 * Checks how served_csp builds the policy served with pages from the configured policy and the
 * script hashes an asset provider reports. A provider that serves nothing supplies fixed hashes.
 * The first test expects them added to an existing script-src, or to a new one at the end, with
 * 'self' added when it is absent. The second test covers the cases where the configured text is
 * returned unchanged.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// serve returns nothing for every path; the tests use this provider only for its hash list.
class Hashes final : public shell::AssetProvider {
public:
    explicit Hashes(std::vector<std::string> hashes) : hashes_(std::move(hashes)) {}
    std::optional<shell::Asset> serve(std::string_view) const override { return std::nullopt; }
    std::vector<std::string> csp_script_hashes() const override { return hashes_; }

private:
    std::vector<std::string> hashes_;
};

}  // namespace

TEST(ServedPolicy, AddsTheBundleHashesToScriptSrc) {
    struct Case {
        const char* configured;
        const char* served;
    };
    // A trailing semicolon is not doubled. The last case shows that 'self' must match as a whole
    // token: 'self'x does not count, so 'self' is added.
    const Case cases[] = {
        {"default-src 'self'; img-src 'self' data:",
         "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"default-src 'self'; script-src 'self' https://cdn.example",
         "default-src 'self'; script-src 'self' https://cdn.example 'sha256-AAA=' 'sha256-BBB='"},
        {"", "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"default-src 'self';", "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"script-src https://cdn.example", "script-src https://cdn.example 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"script-src 'self'x", "script-src 'self'x 'self' 'sha256-AAA=' 'sha256-BBB='"},
    };
    for (auto& c : cases) {
        shell::Context ctx;
        ctx.security.csp = c.configured;
        ctx.assets = std::make_shared<Hashes>(std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='"});
        EXPECT_EQ(shell::served_csp(ctx), c.served) << c.configured;
    }
}

// Even the double space survives in each case: with no provider, with a provider that has no
// hashes, and with the flag set while hashes exist.
TEST(ServedPolicy, WithNothingToAddThePolicyIsServedAsConfigured) {
    const std::string configured = "default-src 'self';  img-src data:";
    shell::Context no_assets;
    no_assets.security.csp = configured;
    EXPECT_EQ(shell::served_csp(no_assets), configured);

    // Each copy keeps the configured policy and changes only one thing.
    shell::Context no_hashes = no_assets;
    no_hashes.assets = std::make_shared<Hashes>(std::vector<std::string>{});
    EXPECT_EQ(shell::served_csp(no_hashes), configured);

    shell::Context modification_off = no_assets;
    modification_off.assets = std::make_shared<Hashes>(std::vector<std::string>{"'sha256-AAA='"});
    modification_off.security.dangerous_disable_asset_csp_modification = true;
    EXPECT_EQ(shell::served_csp(modification_off), configured);
}
