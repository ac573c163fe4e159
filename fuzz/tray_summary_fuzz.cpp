// The tray summary reader: its object and array forms agree, and a summary it reads, written out
// again in either form, reads back the same.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "tray/model.hpp"

using fuzz::check;
using shell::Json;

namespace {

bool same(const shell::Result<TraySummary>& a, const shell::Result<TraySummary>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

Json object_form(const TraySummary& s) {
    Json out = Json::object();
    if (s.budget) {
        out["budget"] = {{"line", s.budget->line},
                         {"fraction", s.budget->fraction},
                         {"reached", s.budget->reached},
                         {"warn", s.budget->warn}};
    }
    out["switches"] = Json::array();
    for (auto& w : s.switches)
        out["switches"].push_back(
            {{"id", w.id}, {"name", w.name}, {"installed", w.installed}, {"enabled", w.enabled}});
    return out;
}

Json array_form(const TraySummary& s) {
    Json budget = nullptr;
    if (s.budget)
        budget =
            Json::array({s.budget->line, s.budget->fraction, s.budget->reached, s.budget->warn});
    Json switches = Json::array();
    for (auto& w : s.switches)
        switches.push_back(Json::array({w.id, w.name, w.installed, w.enabled}));
    return Json::array({budget, switches});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return 0;
    auto r = tray::read_summary(v);
    check(r || !r.error().empty(), "a failure names what is wrong", text);
    check(same(r, tray::read_summary(Json::parse(v.dump()))),
          "the layout of the text is irrelevant", text);

    // The same members by name and by position read the same, errors included: `budget` comes
    // before `switches` either way, and a missing or null budget is none.
    if (v.is_object()) {
        if (v.contains("switches")) {
            Json budget = v.contains("budget") ? v["budget"] : Json(nullptr);
            check(same(r, tray::read_summary(Json::array({budget, v["switches"]}))),
                  "an object reads like the array of its members", text);
        } else {
            check(!r, "a summary needs its switches", text);
        }
    } else if (v.is_array() && v.size() == 2) {
        check(same(r, tray::read_summary(Json{{"budget", v[0]}, {"switches", v[1]}})),
              "an array reads like the object of its elements", text);
    }

    if (r) {
        check(same(r, tray::read_summary(object_form(*r))), "the object form reads back", text);
        check(same(r, tray::read_summary(array_form(*r))), "the array form reads back", text);
    }
    return 0;
}
