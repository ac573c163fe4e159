/*
 * Builds the status item's menu as a plain tree of items and positioned nodes, which a platform
 * layer draws. rebuild picks the signed-out layout (header with a subtitle, sign in, quit) or the
 * signed-in one (header, optional budget, known installed switches, open, quit). Text sizes come
 * from the supplied measure, and the frames are derived from them. kKnown maps switch ids to
 * integer tags in both directions, so a toggle item carries its tag and the id can be found again
 * from it.
 */
#include "tray/menu.hpp"

#include <algorithm>
#include <cmath>

namespace tray {

namespace {

struct KnownSwitch {
    std::string_view id;
    int tag;
};
// Ids missing from this table get no tag, and rebuild leaves their switches out.
constexpr KnownSwitch kKnown[] = {
    {"claude-desktop", 0}, {"chatgpt", 1}, {"claude", 2}, {"codex", 3}};

st::Item separator() {
    st::Item i;
    i.kind = st::Item::Kind::Separator;
    return i;
}

st::Item view_item(st::Node view) {
    st::Item i;
    i.kind = st::Item::Kind::View;
    i.view = std::move(view);
    return i;
}

st::Node at(st::Node n, double x, double y) {
    n.frame.x = x;
    n.frame.y = y;
    return n;
}

}  // namespace

std::optional<int> tag_for_id(std::string_view id) {
    for (auto& k : kKnown)
        if (k.id == id) return k.tag;
    return std::nullopt;
}

std::optional<std::string_view> id_for_tag(int tag) {
    for (auto& k : kKnown)
        if (k.tag == tag) return k.id;
    return std::nullopt;
}

std::string switch_tooltip(std::string_view name) {
    return "Use " + std::string(name) + " with Corvanta Dudo";
}

st::Node label(std::string text, double size, st::Weight weight, st::Colour colour,
               const st::Measure& measure) {
    st::Node n;
    n.kind = st::Node::Kind::Label;
    n.font = {size, weight};
    n.colour = colour;
    auto fit = measure(text, n.font);
    n.frame = {0, 0, fit.width, fit.height};
    n.text = std::move(text);
    return n;
}

st::Node flat_box(st::Colour colour, double width) {
    st::Node n;
    n.kind = st::Node::Kind::Box;
    n.colour = colour;
    n.frame = {0, 0, width, 4};
    n.corner_radius = 2;
    return n;
}

st::Item action_item(std::string title, st::Action action, std::string key_equivalent) {
    st::Item i;
    i.kind = st::Item::Kind::Action;
    i.title = std::move(title);
    i.action = action;
    i.key_equivalent = std::move(key_equivalent);
    return i;
}

st::Node header(const std::optional<std::string>& subtitle, std::span<const std::uint8_t> icon,
                const st::Measure& measure) {
    // With a subtitle the header grows to 46 and the icon to 24; without one it is 32 high with a
    // 16-point icon.
    const double s = subtitle ? 24 : 16;
    const double h = subtitle ? 46 : 32;
    st::Node view;
    view.frame = {0, 0, kMenuWidth, h};
    // The icon's gap from the far edge is the rounded half of the spare height: for h 32 and s 16
    // that is 8, so y is 32 - 8 - 16 = 8.
    if (!icon.empty()) {
        st::Node img;
        img.kind = st::Node::Kind::Image;
        img.png = icon;
        // std::round takes halves away from zero.
        img.frame = {20, h - std::round((h - s) / 2) - s, s, s};
        view.children.push_back(img);
    }
    auto title = label(std::string(kTitle), 13, st::Weight::Semibold, st::Colour::Label, measure);
    const double th = title.frame.height;
    // The icon spans 20 to 20 + s, so the text starts 8 points after it: 44 for a 16-point icon.
    // The text starts there even when no icon is drawn.
    const double x = s + 28;
    if (subtitle) {
        // The title's far edge sits at 39, 7 below the top of 46, and the subtitle sits 7 under
        // the title: with th 17 and sh 14 the title is at y 22 and the subtitle at 46 - 24 - 14 =
        // 8.
        view.children.push_back(at(std::move(title), x, 39 - th));
        auto sub = label(*subtitle, 11, st::Weight::Regular, st::Colour::SecondaryLabel, measure);
        const double sh = sub.frame.height;
        view.children.push_back(at(std::move(sub), x, 46 - (th + 7) - sh));
    } else {
        // The rounded half of the spare height goes beyond the title: th 17 gives round(7.5) = 8
        // and y = 32 - 8 - 17 = 7.
        view.children.push_back(at(std::move(title), x, 32 - std::round((32 - th) / 2) - th));
    }
    return view;
}

st::Node budget_view(const TrayBudget& b, const st::Measure& measure) {
    auto line = label(b.line, 13, st::Weight::Regular,
                      b.reached ? st::Colour::SystemRed : st::Colour::Label, measure);
    const double lh = line.frame.height;
    st::Node view;
    view.frame = {0, 0, kMenuWidth, lh + 23};
    // Both offsets reduce to constants: the line sits at y 19 and the bar at y 9 whatever lh is,
    // and only the view's height of lh + 23 grows with the text.
    view.children.push_back(at(std::move(line), 20, (lh + 23) - 4 - lh));

    double share = 0;
    st::Colour fill = b.warn ? st::Colour::SystemOrange : st::Colour::Label;
    if (!b.reached) {
        share = 1 - b.fraction;
        // Written so that a NaN ends at 0 rather than passing both bounds.
        share = share > 0 ? std::min(share, 1.0) : 0;
    }
    st::Node bar;
    bar.frame = {20, (lh + 23) - (lh + 10) - 4, kBarWidth, 4};
    bar.children.push_back(flat_box(st::Colour::QuaternaryLabel, kBarWidth));
    const double w = std::round(share * kBarWidth);
    // A bar shows only a positive remaining share. A sliver that rounds to 1 to 3 is widened to 4,
    // the box's height, so it never draws narrower than its rounded ends.
    if (w > 0) bar.children.push_back(flat_box(fill, std::max(w, 4.0)));
    view.children.push_back(std::move(bar));
    return view;
}

st::Menu rebuild(const std::optional<TraySummary>& summary, std::span<const std::uint8_t> icon,
                 const st::Measure& measure) {
    st::Menu menu;
    menu.minimum_width = kMenuWidth;
    auto& items = menu.items;
    if (!summary) {
        items.push_back(view_item(header(std::string(kNotSignedIn), icon, measure)));
        items.push_back(separator());
        items.push_back(action_item(std::string(kSignIn), st::Action::OpenMain, ""));
        items.push_back(separator());
        items.push_back(action_item(std::string(kQuit), st::Action::Quit, "q"));
        return menu;
    }
    items.push_back(view_item(header(std::nullopt, icon, measure)));
    if (summary->budget) items.push_back(view_item(budget_view(*summary->budget, measure)));

    std::vector<st::Item> rows;
    for (auto& sw : summary->switches) {
        auto tag = tag_for_id(sw.id);
        // Switches that are not installed, or whose id has no tag, get no row.
        if (!sw.installed || !tag) continue;
        auto row = action_item(sw.name, st::Action::Toggle, "");
        row.state = sw.enabled;
        row.tag = *tag;
        row.tooltip = switch_tooltip(sw.name);
        rows.push_back(std::move(row));
    }
    // The separator and the section title only appear when at least one row is left.
    if (!rows.empty()) {
        items.push_back(separator());
        st::Item title;
        title.kind = st::Item::Kind::SectionTitle;
        title.title = std::string(kSectionTitle);
        title.enabled = false;
        items.push_back(std::move(title));
        for (auto& r : rows) items.push_back(std::move(r));
    }
    items.push_back(separator());
    items.push_back(action_item(std::string(kOpen), st::Action::OpenMain, "o"));
    items.push_back(separator());
    items.push_back(action_item(std::string(kQuit), st::Action::Quit, "q"));
    return menu;
}

}  // namespace tray
