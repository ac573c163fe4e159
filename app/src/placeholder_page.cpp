/*
 * Serves a two-file page from the program itself. The script asks the shell for "app_config" and
 * shows its webUrl, the error text, or "not_in_shell" when the shell object is absent.
 */
#include "placeholder_page.hpp"

namespace placeholder_page {

namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Corvanta Dudo</title>
<script src="app.js"></script></head>
<body><h1>Corvanta Dudo</h1><p id="web-url">Loading…</p></body></html>
)";

constexpr std::string_view kScript = R"(window.addEventListener('DOMContentLoaded', () => {
  const shell = window.__CORVANTA_SHELL__;
  const out = document.getElementById('web-url');
  if (!shell) { out.textContent = 'not_in_shell'; return; }
  shell.invoke('app_config', {}).then(
    (c) => { out.textContent = c.webUrl; },
    (e) => { out.textContent = String(e); });
});
)";

class Provider final : public shell::AssetProvider {
public:
    // Leading slashes are stripped, so "/app.js" and "app.js" both give the script; every other
    // path, the empty one included, gets the index page.
    std::optional<shell::Asset> serve(std::string_view path) const override {
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        if (path == "app.js") return shell::Asset{std::string(kScript), "text/javascript"};
        return shell::Asset{std::string(kIndex), "text/html"};
    }
    std::vector<std::string> csp_script_hashes() const override { return {}; }
};

}  // namespace

std::shared_ptr<const shell::AssetProvider> provider() { return std::make_shared<Provider>(); }

}  // namespace placeholder_page
