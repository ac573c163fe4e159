/*
 * Tests the tray summary model: the reader that turns JSON into a TraySummary, the TrayState
 * helpers, and the update_tray command run through the real program on the headless harness. The
 * reader takes each struct either as an object with named members or as an array in declaration
 * order. Its exact error texts are pinned down, including which error wins when several apply. The
 * command tests check that a rejected summary leaves the held one as it was, and that every change
 * of the held summary, and nothing else, reaches the status item.
 */
#include "tray/model.hpp"

#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace {

using shell::Json;

// Arguments follow the aggregate's order: id, display name, installed, enabled.
TraySwitch sw(std::string id, std::string name, bool installed, bool enabled) {
    return {std::move(id), std::move(name), installed, enabled};
}

// An empty `want` means reading must fail with exactly `error`. A present one means reading must
// succeed and equal it.
struct ReadCase {
    const char* json;
    std::optional<TraySummary> want;  // none: an error
    const char* error = "";
};

TEST(TrayReader, Cases) {
    const TraySummary empty{};
    const TraySummary full{TrayBudget{"$12 of $50 used", 0.24, false, true},
                           {sw("codex", "Codex", true, false), sw("claude", "Claude Code", false, true)}};
    // Top-level null, strings and numbers are rejected as not a TraySummary. An object must hold
    // `switches`, while `budget` may be absent or null. The array form must have exactly two
    // elements, budget first.
    const ReadCase cases[] = {
        {R"({"switches": []})", empty},
        {R"({"switches": [], "budget": null})", empty},
        {R"({"budget": null})", std::nullopt, "missing field `switches`"},
        {R"({"switches": null})", std::nullopt, "invalid type: null, expected a sequence"},
        {R"({"switches": {}})", std::nullopt, "invalid type: map, expected a sequence"},
        {R"("signed in")", std::nullopt, R"(invalid type: string "signed in", expected struct TraySummary)"},
        {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct TraySummary"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct TraySummary"},
        // Both forms, nested in each other, with members of other names skipped at every level.
        {R"({"version": 3, "budget": {"line": "$12 of $50 used", "fraction": 0.24, "reached": false,
             "warn": true, "extra": []},
            "switches": [{"id": "codex", "name": "Codex", "installed": true, "enabled": false,
                          "color": "red"}, ["claude", "Claude Code", false, true]]})",
         full},
        {R"([["$12 of $50 used", 0.24, false, true],
             [["codex", "Codex", true, false], {"enabled": true, "installed": false,
              "name": "Claude Code", "id": "claude"}]])",
         full},
        {R"([null, []])", empty},
        {R"([null])", std::nullopt, "invalid length 1, expected struct TraySummary with 2 elements"},
        {R"([])", std::nullopt, "invalid length 0, expected struct TraySummary with 2 elements"},
        {R"([null, [], 3])", std::nullopt, "invalid length 3, expected struct TraySummary with 2 elements"},
        // A wrong element type is reported before the length of the rest is looked at.
        {R"([null, 3])", std::nullopt, "invalid type: integer `3`, expected a sequence"},
        {R"([3])", std::nullopt, "invalid type: integer `3`, expected struct TrayBudget"},
        {R"({"budget": "x", "switches": []})", std::nullopt,
         R"(invalid type: string "x", expected struct TrayBudget)"},
        {R"({"budget": true, "switches": 5})", std::nullopt,
         "invalid type: boolean `true`, expected struct TrayBudget"},
        // Integer fractions are floating-point numbers; text is not a number.
        {R"({"budget": {"line": "", "fraction": 1, "reached": true, "warn": false}, "switches": []})",
         TraySummary{TrayBudget{"", 1.0, true, false}, {}}},
        {R"({"budget": ["", -0.5, false, false], "switches": []})",
         TraySummary{TrayBudget{"", -0.5, false, false}, {}}},
        {R"({"budget": {"line": "", "fraction": "1", "reached": true, "warn": false}, "switches": []})",
         std::nullopt, R"(invalid type: string "1", expected f64)"},
        {R"({"budget": ["a", 1, false], "switches": []})", std::nullopt,
         "invalid length 3, expected struct TrayBudget with 4 elements"},
        {R"({"budget": {"fraction": 0.5}, "switches": []})", std::nullopt, "missing field `line`"},
        {R"({"budget": {"line": "a", "fraction": 0.5, "reached": false}, "switches": []})", std::nullopt,
         "missing field `warn`"},
        // Switches: missing members in declaration order; present ones checked by name order.
        {R"({"switches": [{"id": "codex", "name": "Codex", "installed": true}]})", std::nullopt,
         "missing field `enabled`"},
        {R"({"switches": [{"enabled": true}]})", std::nullopt, "missing field `id`"},
        {R"({"switches": [{"enabled": true, "id": "x", "installed": true}]})", std::nullopt,
         "missing field `name`"},
        {R"({"switches": [{"id": "codex", "name": 2, "installed": true, "enabled": 1}]})",
         std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {R"({"switches": [{"id": 5, "name": 2, "installed": "yes"}]})", std::nullopt,
         "invalid type: integer `5`, expected a string"},
        // The type error comes before the missing member.
        {R"({"switches": [{"installed": 0}]})", std::nullopt,
         "invalid type: integer `0`, expected a boolean"},
        // Summary members by name: `budget` is read before `switches`.
        {R"({"switches": 1, "budget": 2})", std::nullopt,
         "invalid type: integer `2`, expected struct TrayBudget"},
        // The first failing switch ends the reading.
        {R"({"switches": [["a", "A", true, true], "b", {"id": 1}]})", std::nullopt,
         R"(invalid type: string "b", expected struct TraySwitch)"},
        {R"({"switches": [["a", "A", true]]})", std::nullopt,
         "invalid length 3, expected struct TraySwitch with 4 elements"},
        {R"({"switches": [["a", "A", true, true, null]]})", std::nullopt,
         "invalid length 5, expected struct TraySwitch with 4 elements"},
        {R"({"switches": [["a", 1]]})", std::nullopt, "invalid type: integer `1`, expected a string"},
        // Any text, duplicate ids and an unknown id are kept as given.
        {R"({"switches": [["codex", "", false, false], ["codex", "Çödéx ✓", true, true], ["zz", "Z", true, false]]})",
         TraySummary{std::nullopt,
                     {sw("codex", "", false, false), sw("codex", "Çödéx ✓", true, true), sw("zz", "Z", true, false)}}},
    };
    // SCOPED_TRACE prints the input of a failing case. A failed ASSERT ends the whole test, not
    // just this case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = tray::read_summary(Json::parse(c.json));
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// set_enabled changes `enabled` on every switch whose id matches exactly: both 'codex' entries,
// not 'codexx'. It leaves `installed`, the other switches and the budget as they were. With no
// summary held it neither creates one nor fails.
TEST(TrayState, SetEnabledChangesEveryMatchAndNothingWithoutSummary) {
    TrayState st;
    tray::set_enabled(st, "codex", true);
    EXPECT_FALSE(st.summary.has_value());

    tray::update(st, TraySummary{TrayBudget{"b", 0.5, false, false},
                                 {sw("codex", "A", true, false), sw("claude", "B", true, false),
                                  sw("codex", "C", false, false), sw("codexx", "D", true, false)}});
    tray::set_enabled(st, "codex", true);
    ASSERT_TRUE(st.summary.has_value());
    auto& s = st.summary->switches;
    EXPECT_TRUE(s[0].enabled);
    EXPECT_FALSE(s[1].enabled);
    EXPECT_TRUE(s[2].enabled);
    EXPECT_FALSE(s[3].enabled);
    EXPECT_FALSE(s[2].installed);
    EXPECT_EQ(st.summary->budget, (TrayBudget{"b", 0.5, false, false}));

    // update with nullopt drops the held summary, after which set_enabled is again without effect.
    tray::update(st, std::nullopt);
    tray::set_enabled(st, "codex", false);
    EXPECT_FALSE(st.summary.has_value());
}

// Members are built in declaration order, so the temporary HOME and XDG folders are set before the
// program starts. They are destroyed in reverse, so the program is gone before the folder is
// removed.
class UpdateTrayCommand : public ::testing::Test {
protected:
    test_support::TempHome home;
    test_support::TestApp app;
};

TEST_F(UpdateTrayCommand, StoresReplacesAndKeepsTheHeldSummaryOnARejectedOne) {
    auto& h = *app.harness;
    // Copies the held summary out under the state's mutex, so each check sees a snapshot and never
    // a reference into shared state.
    auto held = [&] {
        auto& st = app.handle().state<TrayState>();
        std::lock_guard lk(st.mu);
        return st.summary;
    };
    auto r = h.call_sync("update_tray", Json::parse(R"({"summary": {"budget": ["x", 0.1, false, false],
        "switches": [["codex", "Codex", true, true]]}})"));
    ASSERT_TRUE(r.first) << r.second.dump();
    // A successful update_tray answers with JSON null.
    EXPECT_EQ(r.second, nullptr);
    ASSERT_TRUE(held().has_value());
    EXPECT_EQ(held()->switches.size(), 1u);

    // A summary that is not one reaches the reader; only an absent one is missing.
    const std::pair<const char*, const char*> rejected[] = {
        {R"({"summary": "signed in"})", "invalid type: string \"signed in\", expected struct TraySummary"},
        {R"({"summary": null})", "invalid type: null, expected struct TraySummary"},
        {R"({})", "missing required key summary"},
    };
    // Each rejected call's error text must contain the expected message, the argument name in
    // backticks and the command name. The one-switch summary from the first call must still be
    // held afterwards.
    for (const auto& [args, error] : rejected) {
        SCOPED_TRACE(args);
        r = h.call_sync("update_tray", Json::parse(args));
        ASSERT_FALSE(r.first);
        ASSERT_TRUE(r.second.is_string());
        EXPECT_NE(r.second.get<std::string>().find(error), std::string::npos) << r.second;
        EXPECT_NE(r.second.get<std::string>().find("`summary`"), std::string::npos);
        EXPECT_NE(r.second.get<std::string>().find("update_tray"), std::string::npos);
        ASSERT_TRUE(held().has_value());
        EXPECT_EQ(held()->switches.size(), 1u);
    }

    // A new summary replaces the whole old one: a left-out budget is gone.
    r = h.call_sync("update_tray", Json::parse(R"({"summary": {"switches": []}})"));
    ASSERT_TRUE(r.first);
    EXPECT_EQ(held(), TraySummary{});

    // update and set_enabled also take the app handle. Once the summary is cleared through it,
    // set_enabled has nothing to change and creates nothing.
    tray::update(app.handle(), std::nullopt);
    tray::set_enabled(app.handle(), "codex", true);
    EXPECT_FALSE(held().has_value());
}

// The status item rebuilds what a tray reads ahead of time: it hears of every change of the held
// summary (a summary from the page, a switch, a sign-out), and of nothing else.
TEST_F(UpdateTrayCommand, TellsTheStatusItemOfEveryChange) {
    auto& h = *app.harness;
    // Drains the harness before reading the status item's counter. Counts are compared against the
    // value at start, so whatever was counted while the program started does not matter.
    auto changes = [&] {
        h.drain();
        return app.backend->status_item().menu_changes;
    };
    const int start = changes();
    ASSERT_TRUE(h.call_sync("update_tray", Json::parse(R"({"summary": {"switches": []}})")).first);
    EXPECT_EQ(changes(), start + 1);
    // A rejected summary does not count as a change.
    ASSERT_FALSE(h.call_sync("update_tray", Json::parse(R"({"summary": 3})")).first);
    EXPECT_EQ(changes(), start + 1);
    // Counts as a change although the held summary has no switches, so no switch actually changes.
    tray::set_enabled(app.handle(), "codex", true);
    EXPECT_EQ(changes(), start + 2);
    tray::update(app.handle(), std::nullopt);
    EXPECT_EQ(changes(), start + 3);
}

}  // namespace
