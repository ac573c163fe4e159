// Terminal tools opened from a launch link in the real program, signed in against the development
// account service, through a real xterm (or with no terminal at all), on a machine where zsh
// cannot be run: the tool is found through the user's profile, a failure stays on screen until
// Enter, and a missing terminal is said on the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "connect.hpp"
#include "support/program_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Json = WebDriver::Json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class TerminalLaunchGui : public ProgramSession {
  protected:
    explicit TerminalLaunchGui(bool with_terminal = true)
        : ProgramSession("dudo-launch"), with_terminal_(with_terminal) {}

    void prepare() override {
        sign_in();
        // The program finds no terminal but the real xterm, or none at all.
        if (with_terminal_) fs::create_symlink("/usr/bin/xterm", root_ / "bin/xterm");
        setenv("PATH", (root_ / "bin").c_str(), 1);
        // xterm notes what it shows and takes the test's keys.
        write_file(root_ / "xterm-resources", "XTerm*logging: true\nXTerm*logFile: " +
                                                  (root_ / "xterm.log").string() +
                                                  "\nXTerm*allowSendEvents: true\n");
        const char* old = std::getenv("XENVIRONMENT");
        saved_.emplace("XENVIRONMENT", old ? std::optional<std::string>(old) : std::nullopt);
        setenv("XENVIRONMENT", (root_ / "xterm-resources").c_str(), 1);
    }

    // Signs the home in with the real engine's "login", approved at the service.
    void sign_in() {
        ChildGroup login({"/bin/sh", "-c", "/bin/sleep 120 | exec \"$0\" login",
                          DUDO_BIN_DIR "/corvantalink-engine"},
                         root_ / "login.out", root_ / "login.err",
                         {{"CORVANTALINK_WEB_URL", service_->url()},
                          {"CORVANTALINK_GATEWAY_URL", service_->url() + "/gateway"}});
        ASSERT_TRUE(eventually(
            [&] { return read_file(root_ / "login.out").find("userCode") != std::string::npos; },
            30s))
            << read_file(root_ / "login.err");
        auto pending = Json::parse(lines_of(read_file(root_ / "login.out")).front());
        service_->admin("/admin/approve", {{"userCode", pending["userCode"]}});
        ASSERT_TRUE(eventually(
            [&] { return read_file(root_ / "login.out").find("\"me\"") != std::string::npos; }, 30s))
            << read_file(root_ / "login.out") << read_file(root_ / "login.err");
    }

    void open_link(const std::string& tool) {
        ChildGroup second({DUDO_BIN_DIR "/corvanta-dudo", "corvantalink://launch/" + tool},
                          root_ / "second.log");
        ASSERT_TRUE(second.wait_exit(30s)) << read_file(root_ / "second.log");
    }

    // The xterm window that shows the launch script of `tool`, if one is open.
    static std::string terminal_window(const std::string& tool) {
        auto ids = lines_of(command_output("/usr/bin/xdotool search --name '^corvanta-link-" + tool +
                                           "\\.command$' 2>/dev/null"));
        return ids.empty() ? "" : ids.front();
    }

    void wait_signed_in() {
        auto& d = *driver_;
        ASSERT_TRUE(d.until("document.querySelector('[data-testid=usage-card]')", 60s))
            << d.execute("return location.hash + ' ' + document.body.innerText;");
    }

    bool with_terminal_;
};

TEST_F(TerminalLaunchGui, ToolsRunInXtermAndAFailureStaysOnScreenUntilEnter) {
    // As on a stock desktop (the test runs under app/tests/without_zsh).
    for (const char* zsh : {"/bin/zsh", "/usr/bin/zsh"})
        EXPECT_NE(::access(zsh, X_OK), 0) << zsh << " can be run here, so the test proves nothing";
    wait_signed_in();

    // Pi is not installed: its terminal stays open with the engine's message until Enter.
    auto first_launch = std::chrono::steady_clock::now();
    open_link("pi");
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = terminal_window("pi")).empty(); }, 30s))
        << "no terminal showed the launch (or it closed at once)";
    auto shown = [&] { return read_file(root_ / "xterm.log"); };
    ASSERT_TRUE(eventually(
        [&] { return shown().find(corvanta_dudo_lib::connect::kPressEnter) != std::string::npos; },
        30s))
        << shown();
    EXPECT_NE(shown().find("Pi is not installed on this computer. Install it, then open it again "
                           "from Corvanta Dudo."),
              std::string::npos)
        << shown();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(terminal_window("pi"), window) << "the terminal closed before anyone read it";
    command_output("/usr/bin/xdotool key --window " + window + " Return 2>/dev/null");
    EXPECT_TRUE(eventually([&] { return terminal_window("pi").empty(); }, 20s))
        << "Enter did not close the terminal";

    // Installed in a folder only the user's profile puts on PATH: it runs with the gateway, and
    // its terminal closes when it ends well.
    auto saw = root_ / "pi-saw";
    write_file(root_ / "profile tools/pi",
               "#!/bin/sh\nprintf '%s\\n' \"$ANTHROPIC_BASE_URL\" \"$OPENAI_BASE_URL\" "
               "\"${ANTHROPIC_AUTH_TOKEN:+a key}\" \"$CORVANTALINK_GATEWAY_URL\" > '" +
                   saw.string() + ".new'\nmv '" + saw.string() + ".new' '" + saw.string() + "'\n",
               fs::perms::owner_all);
    write_file(root_ / ".profile", "PATH=\"$HOME/profile tools:$PATH\"\n");
    // Past the window in which a second link for the same tool opens nothing.
    std::this_thread::sleep_until(first_launch + corvanta_dudo_lib::connect::kRepeatWindow + 500ms);
    open_link("pi");
    ASSERT_TRUE(eventually([&] { return fs::exists(saw); }, 30s)) << shown();
    const std::string gateway = service_->url() + "/gateway";
    EXPECT_EQ(lines_of(read_file(saw)), (std::vector<std::string>{gateway + "/anthropic",
                                                                  gateway + "/openai/v1", "a key",
                                                                  gateway}));
    EXPECT_TRUE(eventually([&] { return terminal_window("pi").empty(); }, 20s))
        << "the terminal of a run that ended well stayed open";
}

class NoTerminalGui : public TerminalLaunchGui {
  protected:
    NoTerminalGui() : TerminalLaunchGui(false) {}
};

TEST_F(NoTerminalGui, ThePageSaysThatNoTerminalWasFound) {
    wait_signed_in();
    open_link("pi");
    auto& d = *driver_;
    EXPECT_TRUE(d.until("document.body.innerText.includes(" +
                            Json("Couldn't open Pi (no terminal program was found").dump() + ")",
                        30s))
        << d.execute("return document.body.innerText;");
}

}  // namespace
