// The status menu, built from the held tray summary each time it opens: header, budget bar, tool
// switches, open and quit. Plain data (shell::status), so it is built and checked without a
// display.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/status.hpp"
#include "tray/model.hpp"

namespace tray {

namespace st = shell::status;

inline constexpr std::string_view kTitle = "Corvanta Dudo";
inline constexpr std::string_view kNotSignedIn = "Not signed in";
inline constexpr std::string_view kSignIn = "Sign In\u2026";
inline constexpr std::string_view kOpen = "Open Corvanta Dudo";
inline constexpr std::string_view kQuit = "Quit Corvanta Dudo";
inline constexpr std::string_view kSectionTitle = "Use Corvanta Dudo in";
inline constexpr double kMenuWidth = 280;
inline constexpr double kBarWidth = 246;

// The four switches the menu knows, with the tags of their rows.
std::optional<int> tag_for_id(std::string_view id);
std::optional<std::string_view> id_for_tag(int tag);
// "Use " + name + " with Corvanta Dudo".
std::string switch_tooltip(std::string_view name);

st::Node label(std::string text, double size, st::Weight weight, st::Colour colour,
               const st::Measure& measure);
st::Node flat_box(st::Colour colour, double width);
st::Item action_item(std::string title, st::Action action, std::string key_equivalent);
// The header view: 280 x 46 with the 24-point mark and a subtitle, 280 x 32 with the 16-point
// mark without. `icon` empty: no mark, the texts keep their places.
st::Node header(const std::optional<std::string>& subtitle, std::span<const std::uint8_t> icon,
                const st::Measure& measure);
// The budget line above a bar showing the share of the budget left.
st::Node budget_view(const TrayBudget& budget, const st::Measure& measure);
// The whole menu: signed out without a summary, signed in with one.
st::Menu rebuild(const std::optional<TraySummary>& summary, std::span<const std::uint8_t> icon,
                 const st::Measure& measure);

}  // namespace tray
