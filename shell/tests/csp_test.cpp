#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace {

class Hashes final : public shell::AssetProvider {
public:
    std::optional<shell::Asset> serve(std::string_view) const override { return std::nullopt; }
    std::vector<std::string> csp_script_hashes() const override { return {"'sha256-AAA='", "'sha256-BBB='"}; }
};

}  // namespace

TEST(ServedPolicy, AddsTheBundleHashesToScriptSrc) {
    struct Case {
        const char* configured;
        const char* served;
    };
    const Case cases[] = {
        {"default-src 'self'; img-src 'self' data:",
         "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"default-src 'self'; script-src 'self' https://cdn.example",
         "default-src 'self'; script-src 'self' https://cdn.example 'sha256-AAA=' 'sha256-BBB='"},
        {"", "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"default-src 'self';", "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
    };
    for (auto& c : cases) {
        shell::Context ctx;
        ctx.security.csp = c.configured;
        ctx.assets = std::make_shared<Hashes>();
        EXPECT_EQ(shell::served_csp(ctx), c.served) << c.configured;
    }
}
