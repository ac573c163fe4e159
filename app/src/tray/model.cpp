#include "tray/model.hpp"

namespace tray {

namespace {

using shell::Json;

shell::Result<TraySwitch> read_switch(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: expected a switch object");
    TraySwitch s;
    for (auto key : {"id", "name"}) {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`");
        (std::string_view(key) == "id" ? s.id : s.name) = it->get<std::string>();
    }
    for (auto key : {"installed", "enabled"}) {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `") + key + "`");
        (std::string_view(key) == "installed" ? s.installed : s.enabled) = it->get<bool>();
    }
    return s;
}

shell::Result<TrayBudget> read_budget(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: expected a budget object");
    TrayBudget b;
    auto line = v.find("line");
    auto fraction = v.find("fraction");
    auto reached = v.find("reached");
    auto warn = v.find("warn");
    if (line == v.end()) return std::unexpected("missing field `line`");
    if (!line->is_string()) return std::unexpected("invalid type for `line`");
    if (fraction == v.end()) return std::unexpected("missing field `fraction`");
    if (!fraction->is_number()) return std::unexpected("invalid type for `fraction`");
    if (reached == v.end()) return std::unexpected("missing field `reached`");
    if (!reached->is_boolean()) return std::unexpected("invalid type for `reached`");
    if (warn == v.end()) return std::unexpected("missing field `warn`");
    if (!warn->is_boolean()) return std::unexpected("invalid type for `warn`");
    b.line = line->get<std::string>();
    b.fraction = fraction->get<double>();
    b.reached = reached->get<bool>();
    b.warn = warn->get<bool>();
    return b;
}

}  // namespace

shell::Result<TraySummary> read_summary(const Json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: expected a tray summary");
    TraySummary s;
    if (auto b = v.find("budget"); b != v.end() && !b->is_null()) {
        auto r = read_budget(*b);
        if (!r) return std::unexpected(r.error());
        s.budget = *r;
    }
    auto sw = v.find("switches");
    if (sw == v.end()) return std::unexpected("missing field `switches`");
    if (!sw->is_array()) return std::unexpected("invalid type for `switches`");
    for (auto& e : *sw) {
        auto r = read_switch(e);
        if (!r) return std::unexpected(r.error());
        s.switches.push_back(std::move(*r));
    }
    return s;
}

void update(const shell::AppHandle& app, std::optional<TraySummary> summary) {
    auto& st = app.state<TrayState>();
    std::lock_guard lk(st.mu);
    st.summary = std::move(summary);
}

}  // namespace tray

void update_tray(const shell::AppHandle& app, TraySummary summary) {
    tray::update(app, std::move(summary));
}
