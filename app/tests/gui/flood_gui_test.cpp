// The real program against a hostile account service that floods its event stream: the
// program's memory stays bounded, its window keeps answering, and the page is still told that
// the account changed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/fake_server.hpp"
#include "support/test_app.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace test_support;
using Json = WebDriver::Json;
namespace fs = std::filesystem;

TEST(FloodGui, AnEventFloodCostsBoundedMemoryAndTheWindowKeepsAnswering) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (access(kWebDriver, X_OK) != 0) GTEST_SKIP() << "no " << kWebDriver;
    TempHome home;
    constexpr long kMaxGrowth = 150L << 20;

    std::atomic<bool> connected{false}, go{false}, stop{false};
    std::atomic<long> events_sent{0};
    FakeServer server([&](int fd, int) {
        auto head = FakeServer::read_head(fd);
        if (head.find("/api/cli/events") == std::string::npos) return false;
        FakeServer::send_text(
            fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: ready\n\n");
        connected = true;
        while (!go && !server.stopping()) std::this_thread::sleep_for(10ms);
        const std::string event = "event: device.created\ndata: {}\n\n";
        std::string burst;
        while (burst.size() < 64 * 1024) burst += event;
        long per_burst = static_cast<long>(burst.size() / event.size());
        while (!stop && !server.stopping()) {
            if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) <= 0) break;
            events_sent += per_burst;
        }
        return true;
    });

    // The program beside an engine that answers at once with a signed-in account.
    auto dir = home.path() / "program";
    fs::create_directories(dir);
    fs::copy_file(fs::path(DUDO_BIN_DIR) / "corvanta-dudo", dir / "corvanta-dudo");
    {
        std::ofstream engine(dir / "corvantalink-engine");
        engine << "#!/bin/sh\ncase \"$1\" in\n"
                  "  whoami) echo '{\"me\":{\"user\":{\"email\":\"a@example.com\"}}}' ;;\n"
                  "  api-get) echo '{\"body\":{}}' ;;\n"
                  "  *) echo '{}' ;;\nesac\n";
    }
    fs::permissions(dir / "corvantalink-engine", fs::perms(0755));
    fs::create_directories(home.path() / ".corvantalink");
    std::ofstream(home.path() / ".corvantalink/auth-session.json")
        << Json{{"store", "file"}, {"webUrl", server.url()}, {"deviceId", "d1"}}.dump();
    std::ofstream(home.path() / ".corvantalink/auth.json") << R"({"deviceKey":"cvd_flood"})";

    DriverProcess d(home.path() / "driver.log");
    ASSERT_TRUE(d.wait_ready(30s)) << "WebKitWebDriver did not start";
    ASSERT_FALSE(d.new_session((dir / "corvanta-dudo").string()).empty());
    struct End {
        WebDriver& d;
        std::atomic<bool>& stop;
        ~End() {
            stop = true;
            d.delete_session();
        }
    } end{d, stop};
    ASSERT_TRUE(eventually([&] { return d.url() == "corvanta://localhost/index.html"; }, 60s));
    pid_t pid = find_program(dir / "corvanta-dudo");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return connected.load(); }, 60s))
        << "the program never followed the stream";
    d.execute(
        "window.__changes = 0;"
        "window.__CORVANTA_SHELL__.listen('account-changed', () => { window.__changes++; });");

    long before = status_bytes(pid, "VmRSS");
    long peak = before;
    go = true;
    // Five seconds of flood: the memory is sampled all along, and the window must answer.
    auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<double> answers_ms;
    while (std::chrono::steady_clock::now() < until) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = d.invoke("app_config");
        answers_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        ASSERT_EQ(r.value("ok", false), true) << r.dump();
        for (int i = 0; i < 4; ++i) {
            peak = std::max(peak, status_bytes(pid, "VmRSS"));
            // A runaway program is stopped early rather than left to fill the machine.
            if (peak - before > kMaxGrowth) break;
            std::this_thread::sleep_for(50ms);
        }
        if (peak - before > kMaxGrowth) break;
    }
    stop = true;
    long sent = events_sent;
    EXPECT_LT(peak - before, kMaxGrowth)
        << "memory grew by " << (peak - before) / (1 << 20) << " MB";
    // Many times the rate a window is known to hold (1,000 a second), on a slow machine too.
    EXPECT_GT(sent, 25000) << "the flood was too slow to show anything";
    // Drowned, a window does not answer for minutes; a busy machine may still take a moment.
    for (double ms : answers_ms)
        EXPECT_LT(ms, 5000.0) << "the window took " << ms << " ms to answer";
    // The page was told, and far fewer times than there were events.
    EXPECT_TRUE(d.until("window.__changes > 0", 10s));
    EXPECT_LT(d.execute("return window.__changes;").get<long>(), sent / 10);
    auto after = d.invoke("app_config");
    EXPECT_EQ(after.value("ok", false), true) << after.dump();
}

}  // namespace
