#include "about.hpp"

#include "icons.hpp"
#include "urls.hpp"

namespace about {

std::string web_host() {
    // Always the built-in web application, whatever VESKO_WEB_URL says.
    std::string_view url = urls::kDefaultWebUrl;
    auto p = url.find("://");
    return std::string(p == std::string_view::npos ? url : url.substr(p + 3));
}

std::string credits_text() { return "Coding agents and desktop apps on Corvanta AI.\n\n" + web_host(); }

void show(const shell::AppHandle& app) {
    if (!app.on_main_thread()) {
        auto copy = app;
        (void)app.run_on_main_thread([copy] { show(copy); });
        return;
    }
    shell::AboutInfo info;
    info.name = "Corvanta Dudo";
    info.version = app.context().package.version;
    info.credits = credits_text();
    info.link_url = std::string(urls::kDefaultWebUrl);
    info.link_text = web_host();
    // A bare executable has no bundle icon to fall back on: show our own.
    info.icon_png = icons::about_icon();
    app.show_about(info);
}

}  // namespace about
