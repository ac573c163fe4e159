// Codex's config.toml edits: whatever the user's file holds, switching on gives a file that
// parses and points at the gateway, switching off gives one that parses and does not, and a
// plain file comes back byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "engine/src/codex_toml.hpp"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string url = "http://127.0.0.1:9/gw/openai/v1";
    namespace ct = engine::codex_toml;
    bool valid = !ct::problem(text);

    auto on = ct::on(text, url, "cvd_k1");
    if (!valid) check(!on, "a file that does not parse is refused", text);
    if (!on) return 0;
    check(!ct::problem(on->text), "switching on gives valid TOML", on->text);
    check(ct::points_at(on->text, url), "switching on points at the gateway", on->text);

    std::optional<std::string_view> provider;
    if (on->replaced_provider) provider = *on->replaced_provider;
    auto off = ct::off(on->text, provider);
    check(off.has_value(), "what was switched on switches off", on->text);
    check(!ct::problem(*off), "switching off gives valid TOML", *off);
    check(!ct::points_at(*off, url), "switching off leaves the gateway", *off);
    // A file of the user's own that ends its last line comes back exactly.
    bool plain = text.find("corvantalink") == std::string_view::npos &&
                 (text.empty() || text.back() == '\n');
    if (plain) check(*off == text, "on then off gives the file back", *off);
    return 0;
}
