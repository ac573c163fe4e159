// The settings file: the streaming reader agrees with a reading of the whole JSON value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "check.hpp"
#include "mac_settings.hpp"

using fuzz::check;
using mac_settings::Settings;

namespace {

using nlohmann::json;

// The accepted forms, read from the whole value: an object whose two known members, when present,
// are booleans (anything else ignored), or an array of at most two booleans.
std::optional<Settings> read_value(const json& v) {
    Settings s;
    if (v.is_object()) {
        for (auto [name, field] : {std::pair{"menuBar", &s.menuBar},
                                   std::pair{"loginDefaultApplied", &s.loginDefaultApplied}}) {
            auto it = v.find(name);
            if (it == v.end()) continue;
            if (!it->is_boolean()) return std::nullopt;
            *field = it->get<bool>();
        }
        return s;
    }
    if (v.is_array()) {
        if (v.size() > 2) return std::nullopt;
        for (auto& e : v)
            if (!e.is_boolean()) return std::nullopt;
        if (v.size() > 0) s.menuBar = v[0].get<bool>();
        if (v.size() > 1) s.loginDefaultApplied = v[1].get<bool>();
        return s;
    }
    return std::nullopt;
}

// Whether a known member appears twice in the top-level object (the whole value keeps the last).
bool repeats_known_member(std::string_view text) {
    int menu = 0, login = 0;
    (void)json::parse(text, [&](int depth, json::parse_event_t event, json& key) {
        if (event == json::parse_event_t::key && depth == 1) {
            if (key == "menuBar") ++menu;
            if (key == "loginDefaultApplied") ++login;
        }
        return true;
    });
    return menu > 1 || login > 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = mac_settings::parse(text);
    // The JSON library skips a leading byte-order mark; the settings file allows only blanks around
    // its value.
    if (!json::accept(text) || text.starts_with("\xEF\xBB\xBF")) {
        check(!got, "text that is no JSON is no settings file", text);
        return 0;
    }
    auto value = json::parse(text);
    // A known member may not repeat; otherwise the file means what its whole value says.
    bool repeated = value.is_object() && repeats_known_member(text);
    auto expected = repeated ? std::nullopt : read_value(value);
    check(got == expected, "the reader agrees with the whole value", text);
    if (got) {
        check(mac_settings::parse(mac_settings::serialize(*got)) == got,
              "the written form reads back", text);
    }
    return 0;
}
