/*
 * Reads the tray's three records from JSON and keeps the latest summary in a TrayState. Each
 * record has a table of Field entries that drives read_record, which accepts an object by member
 * names or an array by position and words its errors as type, missing-member or length messages.
 * The summary reader reaches the budget and switch readers through its member readers. Every store
 * goes through TrayState's mutex, and the AppHandle overloads then ask the status item to rebuild
 * its menu.
 */
#include "tray/model.hpp"

#include "tray/status.hpp"

#include <algorithm>
#include <array>

namespace tray {

namespace {

using shell::Json;
template <class T>
using Result = shell::Result<T>;

// What a value is, for type errors: "invalid type: integer `1`, expected a boolean".
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

std::string type_error(const Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

// A three-element array for a switch gives "invalid length 3, expected struct TraySwitch with 4
// elements".
std::string length_error(size_t length, std::string_view record, size_t fields) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(record) +
           " with " + std::to_string(fields) + " elements";
}

Result<std::string> text(const Json& v) {
    if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
    return v.get<std::string>();
}

Result<bool> boolean(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
    return v.get<bool>();
}

// Integers are accepted as well and converted to double; the expected type is worded "f64".
Result<double> number(const Json& v) {
    if (!v.is_number()) return std::unexpected(type_error(v, "f64"));
    return v.get<double>();
}

// Moves a successful value into the field; on failure the field is left as it was and the error is
// passed up unchanged.
template <class T>
Result<void> assign(T& out, Result<T> r) {
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

// One member of a record: its name and how its value is read into the record.
template <class R>
struct Field {
    std::string_view name;
    bool required;
    // A plain function pointer, so the tables below can hold capture-free lambdas.
    Result<void> (*read)(R&, const Json&);
};

// Reads a record from an object (members present in ascending byte order of their names, then
// the first missing required one in declaration order) or from an array (by position).
template <class R, size_t N>
Result<R> read_record(const Json& v, std::string_view record, const std::array<Field<R>, N>& fields) {
    // Value-initialised, so an optional member that is absent keeps its default, e.g. a summary
    // object without "budget" holds none.
    R out{};
    if (v.is_object()) {
        std::array<const Field<R>*, N> by_name;
        for (size_t i = 0; i < N; ++i) by_name[i] = &fields[i];
        // Members are visited in name order, so when several are bad the error is about the first
        // by name; for a switch the order is enabled, id, installed, name, so
        // {"id":1,"enabled":"x"} reports enabled.
        std::sort(by_name.begin(), by_name.end(),
                  [](auto* a, auto* b) { return a->name < b->name; });
        std::array<bool, N> seen{};
        for (auto* f : by_name) {
            // Only names in the table are looked up, so extra members of the object are ignored.
            auto it = v.find(std::string(f->name));
            if (it == v.end()) continue;
            if (auto r = f->read(out, *it); !r) return std::unexpected(r.error());
            // The pointer's distance from the table's start is the field's declared index, which
            // the required check below uses.
            seen[static_cast<size_t>(f - fields.data())] = true;
        }
        for (size_t i = 0; i < N; ++i)
            if (fields[i].required && !seen[i])
                return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
        return out;
    }
    if (v.is_array()) {
        for (size_t i = 0; i < N; ++i) {
            // A short array fails at its first missing position, so the reported length is the
            // array's own; a type error in an earlier element is reported first.
            if (i >= v.size()) return std::unexpected(length_error(i, record, N));
            if (auto r = fields[i].read(out, v[i]); !r) return std::unexpected(r.error());
        }
        // A longer array fails only after all N fields have been read.
        if (v.size() > N) return std::unexpected(length_error(v.size(), record, N));
        return out;
    }
    // Neither object nor array, e.g. null gives "invalid type: null, expected struct TraySummary".
    return std::unexpected(type_error(v, record));
}

constexpr std::string_view kSwitchRecord = "struct TraySwitch";
constexpr std::string_view kBudgetRecord = "struct TrayBudget";
constexpr std::string_view kSummaryRecord = "struct TraySummary";

const std::array<Field<TraySwitch>, 4> kSwitchFields{{
    {"id", true, [](TraySwitch& s, const Json& v) { return assign(s.id, text(v)); }},
    {"name", true, [](TraySwitch& s, const Json& v) { return assign(s.name, text(v)); }},
    {"installed", true, [](TraySwitch& s, const Json& v) { return assign(s.installed, boolean(v)); }},
    {"enabled", true, [](TraySwitch& s, const Json& v) { return assign(s.enabled, boolean(v)); }},
}};

const std::array<Field<TrayBudget>, 4> kBudgetFields{{
    {"line", true, [](TrayBudget& b, const Json& v) { return assign(b.line, text(v)); }},
    {"fraction", true, [](TrayBudget& b, const Json& v) { return assign(b.fraction, number(v)); }},
    {"reached", true, [](TrayBudget& b, const Json& v) { return assign(b.reached, boolean(v)); }},
    {"warn", true, [](TrayBudget& b, const Json& v) { return assign(b.warn, boolean(v)); }},
}};

// An explicit null clears the budget, as its absence does in object form; in array form the
// position must be there, with null allowed.
Result<void> read_budget_member(TraySummary& s, const Json& v) {
    if (v.is_null()) {
        s.budget.reset();
        return {};
    }
    auto b = read_budget(v);
    if (!b) return std::unexpected(b.error());
    s.budget = std::move(*b);
    return {};
}

// One bad element fails the whole list, and the summary's switches are replaced only once every
// element has been read.
Result<void> read_switches_member(TraySummary& s, const Json& v) {
    if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
    std::vector<TraySwitch> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto sw = read_switch(e);
        if (!sw) return std::unexpected(sw.error());
        out.push_back(std::move(*sw));
    }
    s.switches = std::move(out);
    return {};
}

const std::array<Field<TraySummary>, 2> kSummaryFields{{
    {"budget", false, read_budget_member},
    {"switches", true, read_switches_member},
}};

}  // namespace

Result<TraySwitch> read_switch(const Json& v) {
    return read_record(v, kSwitchRecord, kSwitchFields);
}

Result<TrayBudget> read_budget(const Json& v) {
    return read_record(v, kBudgetRecord, kBudgetFields);
}

Result<TraySummary> read_summary(const Json& v) {
    return read_record(v, kSummaryRecord, kSummaryFields);
}

void update(TrayState& st, std::optional<TraySummary> summary) {
    std::optional<TraySummary> old;
    {
        std::lock_guard lk(st.mu);
        // The exchange is the only work under the lock, so a reader copying under the same lock
        // sees either the old or the new summary whole.
        old = std::exchange(st.summary, std::move(summary));
    }
    // The old summary is freed outside the lock.
}

void set_enabled(TrayState& st, std::string_view id, bool enabled) {
    std::lock_guard lk(st.mu);
    if (!st.summary) return;
    // Every switch with this id is set, so duplicates stay in step; an unknown id changes nothing.
    for (auto& s : st.summary->switches)
        if (s.id == id) s.enabled = enabled;
}

// Trays that read the menu ahead of time are told at every change, never while they open it.
void update(const shell::AppHandle& app, std::optional<TraySummary> summary) {
    // The store completes before the notice, so a menu rebuilt because of it reads the new
    // summary.
    update(app.state<TrayState>(), std::move(summary));
    status_menu_changed(app);
}

void set_enabled(const shell::AppHandle& app, std::string_view id, bool enabled) {
    set_enabled(app.state<TrayState>(), id, enabled);
    status_menu_changed(app);
}

}  // namespace tray

// The command's summary is always wrapped as a held value, so this path refreshes or signs in and
// never clears the state.
void update_tray(const shell::AppHandle& app, TraySummary summary) {
    tray::update(app, std::move(summary));
}
