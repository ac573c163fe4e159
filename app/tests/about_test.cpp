// The about panel: name, version once, credits linking the built-in web application's host
// whatever VESKO_WEB_URL says, the 256 by 256 icon, and the hop to the main thread.
#include "about.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_app.hpp"

namespace {

using test_support::TempHome;
using test_support::TestApp;

std::pair<unsigned, unsigned> png_size(std::span<const std::uint8_t> png) {
    // The IHDR chunk follows the 8-byte signature: length, "IHDR", then width and height.
    auto be32 = [&](size_t at) {
        return unsigned(png[at]) << 24 | unsigned(png[at + 1]) << 16 | unsigned(png[at + 2]) << 8 |
               png[at + 3];
    };
    if (png.size() < 24 || std::string(png.begin() + 12, png.begin() + 16) != "IHDR") return {0, 0};
    return {be32(16), be32(20)};
}

TEST(About, ShowsTheBuiltInHostEvenWithAnotherDeploymentFromAnyThread) {
    TempHome home;
    setenv("VESKO_WEB_URL", "http://127.0.0.1:9/elsewhere", 1);
    TestApp app;
    std::thread([h = app.handle()] { about::show(h); }).join();
    ASSERT_TRUE(app.harness->wait_for([&] { return !app.backend->abouts().empty(); }));
    unsetenv("VESKO_WEB_URL");
    auto info = app.backend->abouts().front();
    EXPECT_EQ(info.name, "Corvanta Dudo");
    EXPECT_EQ(info.version, "0.1.0");
    EXPECT_EQ(info.credits,
              "Coding agents and desktop apps on Corvanta AI.\n\napp.corvanta.example");
    EXPECT_EQ(info.link_url, "https://app.corvanta.example");
    EXPECT_EQ(info.link_text, "app.corvanta.example");
    EXPECT_EQ(png_size(info.icon_png), std::make_pair(256u, 256u));
}

}  // namespace
