/*
 * Builds the shell's context from compiled constants and checks two of them along the way. inner
 * fills the identity, one window labelled "main", the page policy, build and bundle paths, the
 * deep-link and updater plugin settings, package fields, the assets, the access authority and the
 * window icon. A literal that fails its check goes to stop, which writes one line to standard
 * error and throws, so the caller of inner gets the exception and no context.
 */
#include "config.hpp"

#include "icons.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

namespace config {

bool valid_semver(std::string_view v) {
    int parts = 0;
    size_t i = 0;
    // The bound includes the size, so a trailing dot leaves an empty last part and fails; "1.2.3"
    // yields three parts and ends with i past the end, while "1.2", "1.02.3" and the empty string
    // all fail.
    while (i <= v.size()) {
        size_t j = v.find('.', i);
        if (j == std::string_view::npos) j = v.size();
        auto part = v.substr(i, j - i);
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        ++parts;
        i = j + 1;
    }
    return parts == 3;
}

}  // namespace config

namespace run {

namespace {

// Ends the configuration thread only: `run` waits for it and gives the process its last line and
// exit status, rather than a second thread tearing the process down under it.
[[noreturn]] void stop(std::string_view what) {
    // endl flushes, so the line is written out before the exception unwinds.
    std::cerr << "configuration: " << what << std::endl;
    throw std::runtime_error(std::string(what));
}

}  // namespace

shell::Context inner(std::shared_ptr<const shell::AssetProvider> assets,
                     std::shared_ptr<const shell::Authority> authority) {
    shell::Context c;
    c.product_name = config::kProductName;
    c.main_binary_name = "Corvanta Dudo";
    c.version = config::kVersion;
    c.identifier = config::kIdentifier;

    shell::WindowConfig w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = "Corvanta Dudo";
    w.width = 680;
    w.height = 600;
    w.min_width = 560;
    w.min_height = 480;
    w.center = false;
    w.maximized = true;
    w.visible = false;
    w.hidden_title = true;
    w.title_bar_style = "Overlay";
    c.windows.push_back(w);

    c.security.csp = config::kCsp;
    c.security.freeze_prototype = false;
    c.security.dangerous_disable_asset_csp_modification = false;
    c.security.asset_protocol_enabled = false;

    std::string_view dev = config::kDevUrl;
    if (!dev.starts_with("http://") || dev.find(':', 7) == std::string_view::npos)
        stop("the development server address does not parse");
    c.build.frontend_dist = "../dist";
    c.build.dev_url = std::string(dev);
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.bundle.external_bins = {"binaries/corvantalink-engine"};

    shell::Json deep = shell::Json::object();
    deep["desktop"]["schemes"] = shell::Json::array({"corvantalink"});
    c.plugins["deep-link"] = deep;
    shell::Json updater = shell::Json::object();
    updater["endpoints"] = shell::Json::array({std::string(config::kUpdaterEndpoint)});
    updater["pubkey"] = std::string(config::kUpdaterPubkey);
    c.plugins["updater"] = updater;

    c.assets = std::move(assets);

    if (!config::valid_semver(config::kVersion)) stop("the package version does not parse");
    c.package = {"Corvanta Dudo", std::string(config::kVersion), "", "Corvanta Dudo for Linux",
                 "corvanta-link"};

    c.authority = std::move(authority);
    c.default_window_icon = {icons::window_icon(), 32, 32};
    return c;
}

}  // namespace run
