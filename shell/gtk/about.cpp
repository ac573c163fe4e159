#include "shell/gtk/about.hpp"

#include "shell/gtk/glib_ptr.hpp"

namespace shell::gtk {

namespace {

GtkWidget* g_dialog = nullptr;
// The embedded icon is drawn at its own size, 256 by 256; a larger one is brought down to it.
constexpr int kLogoSize = 256;

GObjectPtr<GdkPixbuf> decode_png(std::span<const std::uint8_t> png) {
    if (png.empty()) return nullptr;
    auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return nullptr;
    bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) return nullptr;
    if (gdk_pixbuf_get_width(pixbuf) > kLogoSize || gdk_pixbuf_get_height(pixbuf) > kLogoSize)
        return adopt(gdk_pixbuf_scale_simple(pixbuf, kLogoSize, kLogoSize, GDK_INTERP_BILINEAR));
    return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

// The link is drawn as the dialog's website line, so it is not repeated in the text above it.
std::string text_without_link(std::string credits, const std::string& link_text) {
    if (link_text.empty()) return credits;
    auto at = credits.rfind(link_text);
    if (at == std::string::npos) return credits;
    credits.erase(at, link_text.size());
    while (!credits.empty() && (credits.back() == '\n' || credits.back() == ' '))
        credits.pop_back();
    return credits;
}

}  // namespace

void show_about_dialog(GtkWindow* parent, const AboutInfo& info) {
    if (!g_dialog) {
        g_dialog = gtk_about_dialog_new();
        g_signal_connect(g_dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        g_signal_connect(g_dialog, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer) { g_dialog = nullptr; }), nullptr);
    }
    auto* about = GTK_ABOUT_DIALOG(g_dialog);
    gtk_about_dialog_set_program_name(about, info.name.c_str());
    gtk_about_dialog_set_version(about, info.version.c_str());
    std::string comments =
        info.link_url.empty() ? info.credits : text_without_link(info.credits, info.link_text);
    gtk_about_dialog_set_comments(about, comments.c_str());
    gtk_about_dialog_set_website(about, info.link_url.empty() ? nullptr : info.link_url.c_str());
    gtk_about_dialog_set_website_label(about,
                                       info.link_text.empty() ? nullptr : info.link_text.c_str());
    auto logo = decode_png(info.icon_png);
    gtk_about_dialog_set_logo(about, logo.get());
    if (parent) {
        gtk_window_set_transient_for(GTK_WINDOW(g_dialog), parent);
        gtk_window_set_position(GTK_WINDOW(g_dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    // The menu click's time lets the window manager bring the dialog (and the program) to the
    // front even while another application is active.
    guint32 when = gtk_get_current_event_time();
    gtk_window_present_with_time(GTK_WINDOW(g_dialog), when ? when : GDK_CURRENT_TIME);
}

}  // namespace shell::gtk
