// The status item (tray icon) and its menu as plain data: the program builds the menu item by
// item, with views laid out in points (origin at the bottom left, y upwards), fonts and named
// colours; a backend shows it in whatever tray protocol the desktop offers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace shell {

class AppHandle;

namespace status {

// Colours by role; the backend resolves them against the menu's theme.
enum class Colour { Label, SecondaryLabel, QuaternaryLabel, SystemRed, SystemOrange };
enum class Weight { Regular, Semibold };

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Font {
    double size = 13;
    Weight weight = Weight::Regular;
    bool operator==(const Font&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
// The size of a one-line label of this text and font, as the backend will draw it.
using Measure = std::function<Size(const std::string& text, const Font& font)>;

// A piece of a custom view: a container, a one-line label, an image or a flat rounded box.
struct Node {
    enum class Kind { View, Label, Image, Box };
    Kind kind = Kind::View;
    Rect frame;  // in the parent's coordinates
    std::string text;
    Font font;
    Colour colour = Colour::Label;  // text colour of a label, fill of a box
    std::span<const std::uint8_t> png;
    double corner_radius = 0;
    std::vector<Node> children;  // drawn in order, later ones on top
};

enum class Action { None, OpenMain, Quit, Toggle };

struct Item {
    enum class Kind { View, Separator, Action, SectionTitle };
    Kind kind = Kind::Action;
    std::string title;
    std::string key_equivalent;  // one lower-case character taken with the primary modifier
    status::Action action = status::Action::None;
    int tag = 0;
    bool state = false;  // a check mark
    std::string tooltip;
    bool enabled = true;
    std::optional<Node> view;  // for Kind::View
};

struct Menu {
    std::vector<Item> items;
    double minimum_width = 0;
};

// The menu target's methods: what the backend calls when the menu is about to open and when an
// item is chosen. Each receives the application handle the target object holds.
struct TargetMethods {
    std::function<Menu(const AppHandle&, const Measure&)> menu_needs_update;
    std::function<void(const AppHandle&)> open_main;
    std::function<void(const AppHandle&)> quit;
    std::function<void(const AppHandle&, const Item* sender)> toggle;
};

struct ItemSpec {
    // The run-time class that serves the menu, registered once per process under this name.
    std::string class_name;
    TargetMethods methods;
    std::span<const std::uint8_t> icon_png;  // a dark mark on transparent
    std::string tooltip;
    // Called once on the main thread when the backend finds that no tray on this desktop can show
    // the item while it is meant to be visible.
    std::function<void(const AppHandle&)> no_host;
};

// A shown status item; dropping the last reference removes it. Main thread only.
class StatusItem {
  public:
    virtual ~StatusItem() = default;
    virtual void set_visible(bool visible) = 0;
    virtual bool visible() const = 0;
    // What the menu target would build has changed (a new summary, a switch, a sign-out). A
    // backend whose tray reads the menu ahead of its opening rebuilds and republishes it now, so
    // that the tray never opens a menu it sized for an older one.
    virtual void menu_changed() = 0;
};
using ItemPtr = std::shared_ptr<StatusItem>;

}  // namespace status
}  // namespace shell
