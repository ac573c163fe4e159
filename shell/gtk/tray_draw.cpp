// Drawing the status menu's custom views with Cairo and Pango, and the panel icon.
#include <algorithm>
#include <cmath>
#include <vector>

#include "shell/gtk/tray.hpp"

namespace shell::gtk {

namespace {

using Handle_ = Handle<PangoFontDescription, pango_font_description_free>;

// Pango's absolute size is in device units, so a model size of 13 becomes 13 × PANGO_SCALE (1024)
// = 13312, i.e. 13 pixels. Only Semibold maps to a heavier weight; every other weight is drawn
// normal.
Handle_ font_description(const status::Font& font) {
    // The desktop's interface font, at the model's size taken as pixels (points on the Mac).
    GCharPtr name;
    if (GtkSettings* s = gtk_settings_get_default()) {
        char* n = nullptr;
        g_object_get(s, "gtk-font-name", &n, nullptr);
        name.reset(n);
    }
    // With no GTK settings or no font name set, the description falls back to "Sans".
    Handle_ desc(pango_font_description_from_string(name ? name.get() : "Sans"));
    pango_font_description_set_absolute_size(desc.get(), font.size * PANGO_SCALE);
    pango_font_description_set_weight(desc.get(), font.weight == status::Weight::Semibold
                                                      ? PANGO_WEIGHT_SEMIBOLD
                                                      : PANGO_WEIGHT_NORMAL);
    return desc;
}

GObjectPtr<PangoLayout> make_layout(PangoContext* ctx, const std::string& text,
                                    const status::Font& font) {
    auto layout = adopt(pango_layout_new(ctx));
    auto desc = font_description(font);
    pango_layout_set_font_description(layout.get(), desc.get());
    pango_layout_set_text(layout.get(), text.c_str(), int(text.size()));
    // Single-paragraph mode shows newlines as glyphs, so a label always measures and draws as one
    // line.
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    return layout;
}

// Rec. 709 luminance of the text colour: light text (above 0.5, e.g. white gives 1.0) implies a
// dark menu background.
bool dark_theme(const GdkRGBA& fg) {
    return 0.2126 * fg.red + 0.7152 * fg.green + 0.0722 * fg.blue > 0.5;
}

// Label shades keep the text colour and scale its alpha (alpha 1 gives 0.55 or 0.18). The system
// colours are fixed opaque values picked by theme, ignoring the text colour's alpha.
GdkRGBA resolve(status::Colour c, const GdkRGBA& fg) {
    const bool dark = dark_theme(fg);
    auto rgb = [](int r, int g, int b) { return GdkRGBA{r / 255.0, g / 255.0, b / 255.0, 1}; };
    GdkRGBA out = fg;
    switch (c) {
        case status::Colour::Label:
            break;
        case status::Colour::SecondaryLabel:
            out.alpha = fg.alpha * 0.55;
            break;
        case status::Colour::QuaternaryLabel:
            out.alpha = fg.alpha * 0.18;
            break;
        case status::Colour::SystemRed:
            out = dark ? rgb(0xFF, 0x45, 0x3A) : rgb(0xFF, 0x3B, 0x30);
            break;
        case status::Colour::SystemOrange:
            out = dark ? rgb(0xFF, 0x9F, 0x0A) : rgb(0xFF, 0x95, 0x00);
            break;
    }
    return out;
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The radius is clamped to half the shorter side: w 10, h 4, r 6 gives r 2, a pill.
    r = std::min({r, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// `parent_h`: the height of the parent, whose origin is at the bottom (y upwards).
void draw_node(cairo_t* cr, const status::Node& n, double parent_h, const GdkRGBA& fg) {
    const double left = n.frame.x;
    // Frames count y upwards from the parent's bottom while Cairo counts downwards: parent_h 22, y
    // 4, height 10 gives top 8.
    const double top = parent_h - n.frame.y - n.frame.height;
    switch (n.kind) {
        case status::Node::Kind::View:
            cairo_save(cr);
            cairo_translate(cr, left, top);
            // The translation makes this view's top-left the children's origin, and its height is
            // the one they flip against.
            for (auto& c : n.children) draw_node(cr, c, n.frame.height, fg);
            cairo_restore(cr);
            break;
        case status::Node::Kind::Label: {
            auto layout = make_layout(pango_cairo_create_context(cr), n.text, n.font);
            // The layout holds its own reference to the new context, so dropping this one leaves
            // the layout as its only owner.
            g_object_unref(pango_layout_get_context(layout.get()));
            GdkRGBA c = resolve(n.colour, fg);
            gdk_cairo_set_source_rgba(cr, &c);
            // Pango draws a layout from its top-left corner, so the frame's top is the pen
            // position.
            cairo_move_to(cr, left, top);
            pango_cairo_show_layout(cr, layout.get());
            break;
        }
        case status::Node::Kind::Image: {
            auto pix = pixbuf_from_png(n.png);
            if (!pix) break;
            // Each side is at least one pixel, so a frame narrower than 1 still scales to a
            // 1-pixel image.
            auto scaled =
                adopt(gdk_pixbuf_scale_simple(pix.get(), std::max(1, int(n.frame.width)),
                                              std::max(1, int(n.frame.height)), GDK_INTERP_HYPER));
            gdk_cairo_set_source_pixbuf(cr, scaled.get(), left, top);
            cairo_paint(cr);
            break;
        }
        case status::Node::Kind::Box: {
            GdkRGBA c = resolve(n.colour, fg);
            gdk_cairo_set_source_rgba(cr, &c);
            rounded_rect(cr, left, top, n.frame.width, n.frame.height, n.corner_radius);
            cairo_fill(cr);
            break;
        }
    }
}

}  // namespace

status::Size measure_label(const std::string& text, const status::Font& font) {
    auto ctx = adopt(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    auto layout = make_layout(ctx.get(), text, font);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout.get(), &w, &h);
    return {double(w), double(h)};
}

void draw_view(cairo_t* cr, const status::Node& view, const GdkRGBA& fg, double width) {
    if (view.children.empty()) return;
    // The smallest child x is the view's left inset. Shifting by it puts the leftmost child at the
    // origin: children at x 14 and 20 draw at 0 and 6.
    double inset = view.children.front().frame.x;
    for (auto& c : view.children) inset = std::min(inset, c.frame.x);
    cairo_save(cr);
    cairo_translate(cr, -inset, 0);
    for (auto& c : view.children) {
        const bool bar = c.kind == status::Node::Kind::View && !c.children.empty() &&
                         std::ranges::all_of(c.children, [](const status::Node& b) {
                             return b.kind == status::Node::Kind::Box;
                         });
        // The bar is stretched so that its right edge lands at `width`: at x 14 with inset 14,
        // width 100 and row width 200, scale is (200 + 14 − 14) / 100 = 2.
        const double scale = bar ? (width + inset - c.frame.x) / c.frame.width : 1;
        // Bars are never narrowed, and non-bars keep scale 1, so both draw as modelled.
        if (scale <= 1) {
            draw_node(cr, c, view.frame.height, fg);
            continue;
        }
        // A copy is widened so the model stays const. Only x and width are scaled, so box heights
        // and rows stay as they were.
        status::Node wide = c;
        wide.frame.width *= scale;
        for (auto& b : wide.children) {
            b.frame.x *= scale;
            b.frame.width *= scale;
        }
        draw_node(cr, wide, view.frame.height, fg);
    }
    cairo_restore(cr);
}

GObjectPtr<GdkPixbuf> pixbuf_from_png(std::span<const std::uint8_t> png) {
    // An empty span gives a null pixbuf without creating a loader.
    if (png.empty()) return {};
    auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return {};
    bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // The loader is closed even after a failed write, and both steps must succeed.
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pix) return {};
    // The pixbuf belongs to the loader, which is released on return, so it gets its own reference.
    return adopt(GDK_PIXBUF(g_object_ref(pix)));
}

GObjectPtr<GdkPixbuf> panel_icon(std::span<const std::uint8_t> png, int size) {
    auto src = pixbuf_from_png(png);
    if (!src) return {};
    // Adding an alpha channel guarantees four bytes per pixel, which the loop's x * 4 relies on. A
    // source without alpha gets alpha 255 everywhere.
    auto rgba = adopt(gdk_pixbuf_add_alpha(src.get(), FALSE, 0, 0, 0));
    auto pix = adopt(gdk_pixbuf_scale_simple(rgba.get(), size, size, GDK_INTERP_HYPER));
    // Rows may be padded past size * 4 bytes, so each row starts at y * stride.
    const int stride = gdk_pixbuf_get_rowstride(pix.get());
    guchar* px = gdk_pixbuf_get_pixels(pix.get());
    // Panels draw the image as given, on light and dark backgrounds alike, and most are dark. The
    // mark is filled with the brand's magenta darkened to a mid luminance (about 0.18), which
    // stands out from black and from white by about 4.5:1 each, so its own shape reads on both.
    constexpr guchar kMark[3] = {0xD2, 0x27, 0xA9};  // #D227A9: 4.6:1 on black, 4.56:1 on white
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            guchar* p = px + y * stride + x * 4;
            // Only the colour bytes are replaced and alpha is kept, so the mark's outline comes
            // from the PNG's alpha channel alone.
            p[0] = kMark[0], p[1] = kMark[1], p[2] = kMark[2];
        }
    return pix;
}

}  // namespace shell::gtk
