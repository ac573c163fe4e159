// The real program ended while engine runs are pending: by its quit key and by signals. No
// engine, nor anything an engine started, outlives it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "support/test_app.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

std::vector<pid_t> read_pids(const fs::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(read_file(file));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

bool alive(pid_t pid) {
    // A zombie has ended: only its entry waits for a parent.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(ExitGui, PendingEngineRunsEndWithTheProgram) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    const struct {
        const char* way;
        int signal;  // 0: the quit key
    } ways[] = {{"quit key", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGKILL", SIGKILL}};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        if (w.signal == 0 && access("/usr/bin/xdotool", X_OK) != 0) continue;
        TempHome home;
        // The program beside an engine that never answers: it starts a child of its own, closes
        // its output and keeps running.
        auto dir = home.path() / "program";
        fs::create_directories(dir);
        fs::copy_file(fs::path(DUDO_BIN_DIR) / "corvanta-dudo", dir / "corvanta-dudo");
        auto pids = home.path() / "pids";
        {
            std::ofstream engine(dir / "corvantalink-engine");
            engine << "#!/bin/sh\nsleep 1000 &\necho $$ $! >> '" << pids.string()
                   << "'\nexec >/dev/null\nexec sleep 1000\n";
        }
        fs::permissions(dir / "corvantalink-engine", fs::perms(0755));
        // First run: the window is shown and the page asks the engine at once.
        ChildGroup program({(dir / "corvanta-dudo").string()}, home.path() / "out.log");
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(eventually([&] { return read_pids(pids).size() >= 2; }, 60s))
            << read_file(home.path() / "out.log");
        auto started = read_pids(pids);
        for (pid_t p : started) ASSERT_TRUE(alive(p)) << p;

        if (w.signal) {
            ::kill(program.pid(), w.signal);
        } else {
            // Typed into the focused window as a person would: the window may be gone before the
            // key's release, which a key sent to the window itself would fail on.
            int rc = std::system(
                "w=$(xdotool search --sync --onlyvisible --name '^Corvanta Dudo$' | head -1) && "
                "xdotool windowfocus --sync \"$w\" && xdotool key --clearmodifiers ctrl+q");
            ASSERT_EQ(rc, 0);
        }
        ASSERT_TRUE(program.wait_exit(30s)) << "the program did not end";
        // Checked before the group helper ends what is left of the program's own group. A killed
        // program has no chance to end anything: the system ends the engine itself for it.
        auto ended = read_pids(pids);
        std::vector<pid_t> left;
        if (w.signal == SIGKILL) left.assign(ended.begin() + 1, ended.end()), ended.resize(1);
        for (pid_t p : ended)
            EXPECT_TRUE(eventually([&] { return !alive(p); }, 5s)) << "still running: " << p;
        for (pid_t p : left) ::kill(p, SIGKILL);  // the engine's own child, which is the test's
    }
}

}  // namespace
