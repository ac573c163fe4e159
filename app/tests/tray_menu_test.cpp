/*
 * Checks the tray menu builder against whole menus written out as text. describe() flattens each
 * item and node into one string, so a case compares a plain list of lines. Labels are measured by
 * fixed_measure, so every frame in the expected strings can be worked out by hand from byte counts
 * and font sizes. The tests cover both header layouts, the budget line and its bar, how frames
 * follow the measured text, and the two-way mapping between switch ids and menu tags.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "tray/menu.hpp"

namespace st = shell::status;

namespace {

// Labels 7 points per byte wide and 3 points taller than their font size: 16 for 13, 14 for 11.
st::Size fixed_measure(const std::string& text, const st::Font& f) {
    // Width counts bytes, not characters: 'Corvanta Dudo' (13 bytes) comes out 91 wide and 'Paused
    // until Jan 1' (18 bytes) 126 wide. A name with multi-byte characters measures wider than its
    // letter count.
    return {7.0 * double(text.size()), f.size + 3};
}

// A short non-empty span handed to the builder as the mark. With it the header holds an image
// node; the empty span used at the end of FramesFollowTheMeasuredLabels leaves the image out.
const std::uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
std::span<const std::uint8_t> icon() {
    return kPng;
}

// Names a colour for the expected strings. "?" is returned only for a value outside the five
// cases, so an unexpected colour shows up as a mismatch in the compared text.
std::string colour(st::Colour c) {
    switch (c) {
        case st::Colour::Label:
            return "label";
        case st::Colour::SecondaryLabel:
            return "secondary";
        case st::Colour::QuaternaryLabel:
            return "quaternary";
        case st::Colour::SystemRed:
            return "red";
        case st::Colour::SystemOrange:
            return "orange";
    }
    return "?";
}

// Writes a rectangle as "x,y widthxheight", the form every expected frame in these tests uses,
// e.g. "20,9 246x4" for the budget track.
std::string frame(const st::Rect& r) {
    std::ostringstream o;
    o << r.x << "," << r.y << " " << r.width << "x" << r.height;
    return o.str();
}

// Views recurse into their children in order, joined by "; " inside brackets, so a whole header or
// budget view becomes one string. Labels carry text, font size, weight and colour; boxes carry
// colour and corner radius.
std::string describe(const st::Node& n) {
    std::ostringstream o;
    switch (n.kind) {
        case st::Node::Kind::View:
            o << "view " << frame(n.frame) << " [";
            for (size_t i = 0; i < n.children.size(); ++i)
                o << (i ? "; " : "") << describe(n.children[i]);
            o << "]";
            break;
        case st::Node::Kind::Label:
            o << "label '" << n.text << "' " << n.font.size
              << (n.font.weight == st::Weight::Semibold ? " semibold " : " regular ")
              << colour(n.colour) << " " << frame(n.frame);
            break;
        case st::Node::Kind::Image:
            o << "image " << frame(n.frame);
            break;
        case st::Node::Kind::Box:
            o << "box " << colour(n.colour) << " " << frame(n.frame) << " r" << n.corner_radius;
            break;
    }
    return o.str();
}

// Action items fall out of the switch into the shared formatting below. Only toggles add tag,
// on/off state and tooltip, so an Open or Quit line is just title, action and key.
std::string describe(const st::Item& i) {
    std::ostringstream o;
    switch (i.kind) {
        case st::Item::Kind::Separator:
            return "---";
        case st::Item::Kind::View:
            return describe(*i.view);
        case st::Item::Kind::SectionTitle:
            return "section '" + i.title + "'" + (i.enabled ? "" : " disabled");
        case st::Item::Kind::Action:
            break;
    }
    const char* action = i.action == st::Action::OpenMain ? "openMain"
                         : i.action == st::Action::Quit   ? "quit"
                         : i.action == st::Action::Toggle ? "toggle"
                                                          : "none";
    o << "'" << i.title << "' " << action << " key '" << i.key_equivalent << "'";
    if (i.action == st::Action::Toggle)
        o << " tag " << i.tag << (i.state ? " on" : " off") << " tip '" << i.tooltip << "'";
    return o.str();
}

// One line per item, in menu order, which is the form the table cases compare against.
std::vector<std::string> describe(const st::Menu& m) {
    std::vector<std::string> out;
    for (auto& i : m.items) out.push_back(describe(i));
    return out;
}

// Arguments follow the aggregate's order: id, display name, installed, enabled.
TraySwitch sw(std::string id, std::string name, bool installed, bool enabled) {
    return {std::move(id), std::move(name), installed, enabled};
}

// The signed-in header is a 32-point row. It holds a 16-point mark at y 8 ((32 - 16) / 2 = 8) and
// the title, 91x16, at x 44.
const std::string kHeaderSignedIn =
    "view 0,0 280x32 [image 20,8 16x16; label 'Corvanta Dudo' 13 semibold label 44,8 91x16]";
const std::string kOpenItem = "'Open Corvanta Dudo' openMain key 'o'";
const std::string kQuitItem = "'Quit Corvanta Dudo' quit key 'q'";

}  // namespace

// Each case rebuilds a full menu from an optional summary. Without one, the header grows to 46
// points with a 24-point mark and a 'Not signed in' subtitle, and Sign In takes the place of Open.
// With one, the switch section appears only for switches that are installed and have a known id.
// 'pi', the uninstalled 'codex' and the differently cased 'Codex' are all left out.
TEST(TrayMenu, BothLayoutsFromTablesOfSummaries) {
    const std::string long_name(300, 'n');
    struct Case {
        std::string name;
        std::optional<TraySummary> summary;
        std::vector<std::string> items;
    };
    // In the ordering case tags are not positions: Claude Desktop is listed third yet keeps tag 0.
    // The installed second 'codex' entry is the one shown, off. Duplicate ids both get tag 3, and
    // the empty name yields a tooltip with two spaces because the name is spliced between "Use "
    // and " with".
    const std::vector<Case> cases = {
        {"signed out",
         std::nullopt,
         {"view 0,0 280x46 [image 20,11 24x24; label 'Corvanta Dudo' 13 semibold label 52,23 "
          "91x16; "
          "label 'Not signed in' 11 regular secondary 52,9 91x14]",
          "---", "'Sign In\u2026' openMain key ''", "---", kQuitItem}},
        {"no budget, no switches",
         TraySummary{},
         {kHeaderSignedIn, "---", kOpenItem, "---", kQuitItem}},
        {"only unknown or missing switches",
         TraySummary{std::nullopt,
                     {sw("pi", "Pi", true, true), sw("codex", "Codex", false, true),
                      sw("Codex", "Codex", true, true)}},
         {kHeaderSignedIn, "---", kOpenItem, "---", kQuitItem}},
        {"budget, limit reached",
         TraySummary{TrayBudget{"Paused until Jan 1", 1.3, true, false}, {}},
         {kHeaderSignedIn,
          "view 0,0 280x39 [label 'Paused until Jan 1' 13 regular red 20,19 126x16; "
          "view 20,9 246x4 [box quaternary 0,0 246x4 r2]]",
          "---", kOpenItem, "---", kQuitItem}},
        {"switches in the summary's order, every switch state",
         TraySummary{
             std::nullopt,
             {sw("pi", "Pi", true, true), sw("codex", "Codex", false, false),
              sw("chatgpt", "ChatGPT", true, false), sw("claude", "Claude Code", true, true),
              sw("claude-desktop", "Claude Desktop", true, true),
              sw("codex", "Codex", true, false)}},
         {kHeaderSignedIn, "---", "section 'Use Corvanta Dudo in' disabled",
          "'ChatGPT' toggle key '' tag 1 off tip 'Use ChatGPT with Corvanta Dudo'",
          "'Claude Code' toggle key '' tag 2 on tip 'Use Claude Code with Corvanta Dudo'",
          "'Claude Desktop' toggle key '' tag 0 on tip 'Use Claude Desktop with Corvanta Dudo'",
          "'Codex' toggle key '' tag 3 off tip 'Use Codex with Corvanta Dudo'", "---", kOpenItem,
          "---", kQuitItem}},
        {"two switches with one id, empty and long names",
         TraySummary{TrayBudget{"", 0.5, false, false},
                     {sw("codex", "", true, true), sw("codex", long_name, true, false)}},
         {kHeaderSignedIn,
          "view 0,0 280x39 [label '' 13 regular label 20,19 0x16; view 20,9 246x4 "
          "[box quaternary 0,0 246x4 r2; box label 0,0 123x4 r2]]",
          "---", "section 'Use Corvanta Dudo in' disabled",
          "'' toggle key '' tag 3 on tip 'Use  with Corvanta Dudo'",
          "'" + long_name + "' toggle key '' tag 3 off tip 'Use " + long_name +
              " with Corvanta Dudo'",
          "---", kOpenItem, "---", kQuitItem}},
    };
    // Every menu must be 280 wide at least, even with the 300-byte name. Only section titles are
    // disabled; every other item, separators and the header view included, must be enabled.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto menu = tray::rebuild(c.summary, icon(), fixed_measure);
        EXPECT_EQ(menu.minimum_width, 280);
        EXPECT_EQ(describe(menu), c.items);
        for (auto& item : menu.items)
            EXPECT_EQ(item.enabled, item.kind != st::Item::Kind::SectionTitle) << describe(item);
    }
}

// The track is always 246x4 at 20,9. The fill is the share left, 246 × (1 − fraction) rounded:
// 0.85 gives 36.9, so 37, and 0.5 gives 123.
TEST(TrayMenu, BudgetBarShowsTheShareLeft) {
    struct Case {
        double fraction;
        bool reached, warn;
        std::string line_colour;
        std::string fill;  // empty: only the track
    };
    // A negative fraction fills the whole track, and 1.2 leaves only the track. A reached limit
    // turns the line red and drops the fill whatever warn says. Otherwise warn colours the fill
    // orange. 0.995 leaves 1.23, rounded to 1; 0.999 leaves 0.246, rounded to 0.
    const std::vector<Case> cases = {
        {0.85, false, true, "label", "box orange 0,0 37x4 r2"},
        {0.0, false, false, "label", "box label 0,0 246x4 r2"},
        {0.995, false, false, "label", "box label 0,0 4x4 r2"},  // 1 point drawn 4 wide
        {0.999, false, false, "label", ""},                      // rounds to nothing
        {-0.5, false, false, "label", "box label 0,0 246x4 r2"},
        {1.2, false, true, "label", ""},
        {0.2, true, false, "red", ""},
        {0.2, true, true, "red", ""},
        {0.5, false, false, "label", "box label 0,0 123x4 r2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.fraction << " reached " << c.reached << " warn " << c.warn);
        // 'Line' is 4 bytes, so 28x16 under fixed_measure, at 20,19, with the bar at 20,9.
        auto view = tray::budget_view({"Line", c.fraction, c.reached, c.warn}, fixed_measure);
        ASSERT_EQ(view.children.size(), 2u);
        EXPECT_EQ(describe(view.children[0]),
                  "label 'Line' 13 regular " + c.line_colour + " 20,19 28x16");
        auto& bar = view.children[1];
        EXPECT_EQ(frame(bar.frame), "20,9 246x4");
        ASSERT_GE(bar.children.size(), 1u);
        EXPECT_EQ(describe(bar.children[0]), "box quaternary 0,0 246x4 r2");
        // The second child, when present, is the fill. Its absence is compared as the empty
        // string.
        EXPECT_EQ(bar.children.size() > 1 ? describe(bar.children[1]) : "", c.fill);
    }
}

TEST(TrayMenu, FramesFollowTheMeasuredLabels) {
    // Taller text moves the title and the subtitle; the line stays 4 points below the top.
    auto tall = [](const std::string& text, const st::Font& f) {
        // One point per byte, so 'Corvanta Dudo' is 13 wide and 'Sub' 3. Height is 17 for the
        // 13-point title and 15 for anything else.
        return st::Size{double(text.size()), f.size == 13 ? 17.0 : 15.0};
    };
    EXPECT_EQ(
        describe(tray::header(std::string("Sub"), icon(), tall)),
        "view 0,0 280x46 [image 20,11 24x24; label 'Corvanta Dudo' 13 semibold label 52,22 13x17; "
        "label 'Sub' 11 regular secondary 52,7 3x15]");
    // round((32 - 17) / 2) takes the half away from zero: 8, so the title sits at 7.
    EXPECT_EQ(
        describe(tray::header(std::nullopt, icon(), tall)),
        "view 0,0 280x32 [image 20,8 16x16; label 'Corvanta Dudo' 13 semibold label 44,7 13x17]");
    // With a 17-point label the view grows from 39 to 40 points. The label stays at y 19 and the
    // bar at y 9, and the heights match 19 + 17 + 4 = 40 here and 19 + 16 + 4 = 39 under
    // fixed_measure.
    auto budget = tray::budget_view({"ab", 0, false, false}, tall);
    EXPECT_EQ(frame(budget.frame), "0,0 280x40");
    EXPECT_EQ(frame(budget.children[0].frame), "20,19 2x17");
    EXPECT_EQ(frame(budget.children[1].frame), "20,9 246x4");
    // Without a decodable mark the texts keep their places.
    EXPECT_EQ(describe(tray::header(std::nullopt, {}, fixed_measure)),
              "view 0,0 280x32 [label 'Corvanta Dudo' 13 semibold label 44,8 91x16]");
}

// Known ids map to fixed tags 0 to 3 and back. Any other tag, including the int extremes, and any
// id not spelled exactly gives nullopt. Case, a trailing space or an underscore are enough to
// miss.
TEST(TrayMenu, TagsMapBothWays) {
    const std::vector<std::pair<std::string, int>> known = {
        {"claude-desktop", 0}, {"chatgpt", 1}, {"claude", 2}, {"codex", 3}};
    for (auto& [id, tag] : known) {
        EXPECT_EQ(tray::tag_for_id(id), tag);
        EXPECT_EQ(tray::id_for_tag(tag), id);
    }
    for (int tag : {-1, -4, 4, 100, INT_MIN, INT_MAX})
        EXPECT_EQ(tray::id_for_tag(tag), std::nullopt) << tag;
    for (std::string id : {"pi", "Codex", "", "codex ", "claude_desktop"})
        EXPECT_EQ(tray::tag_for_id(id), std::nullopt) << id;
}
