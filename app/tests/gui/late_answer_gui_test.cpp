// Answers that come long after the page asked: a sign-in approved late in the browser, and usage
// reads the development service stalls for half a minute and a minute, one after another and
// several at once. WebKit keeps the context it reads script messages in for ten idle seconds
// only, so each of these waits is well past that; the window must live through every answer and
// keep answering.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/program_session.hpp"

namespace {

using namespace test_support;
using Json = WebDriver::Json;

class LateAnswerGui : public ProgramSession {
  protected:
    LateAnswerGui()
        : ProgramSession("dudo-late",
                         // The engine would give up on a request after 30 s; here a stalled read
                         // is answered.
                         {{"CORVANTALINK_HTTP_TIMEOUT_MS", "120000"}}) {}

    // Starts the sign-in and gives the code the page shows.
    std::string start_sign_in() {
        auto& d = *driver_;
        if (!d.until("[...document.querySelectorAll('button')].some((e) => e.textContent.trim() "
                     "=== 'Continue in your browser')",
                     60s))
            return {};
        if (!d.click("Continue in your browser")) return {};
        if (!d.until("document.querySelector('[aria-label^=\"Code \"]')", 30s)) return {};
        auto code =
            d.execute("return document.querySelector('[aria-label^=\"Code \"]').textContent;");
        return code.is_string() ? code.get<std::string>() : std::string();
    }

    // The window is there and its bridge answers at once, signed in as the development user. The
    // same answers a few times over: a text already sent late is the one that used to bring the
    // process down when it went out again.
    void expect_alive_and_signed_in() {
        auto& d = *driver_;
        for (int i = 0; i < 3; i++) {
            auto me = d.invoke("restore_session");
            EXPECT_EQ(me["ok"], true) << me.dump() << "\n" << log();
            EXPECT_NE(me.dump().find("dev@corvanta.example"), std::string::npos) << me.dump();
        }
        EXPECT_EQ(d.invoke("app_config")["ok"], true);
        EXPECT_EQ(log().find("pas panic"), std::string::npos) << log();
    }
};

TEST_F(LateAnswerGui, SignInApprovedFortySecondsLater) {
    auto& d = *driver_;
    std::string code = start_sign_in();
    ASSERT_FALSE(code.empty()) << d.execute("return document.body.innerText;") << "\n" << log();
    // The user takes their time in the browser; nothing else reaches the page meanwhile.
    std::this_thread::sleep_for(40s);
    service_->admin("/admin/approve", {{"userCode", code}});
    ASSERT_TRUE(d.until("location.hash === '#/connect'", 30s))
        << d.execute("return location.hash + ' ' + document.body.innerText;") << "\n"
        << log();
    expect_alive_and_signed_in();
}

TEST_F(LateAnswerGui, UsageReadsStalledHalfAMinuteAndAMinute) {
    auto& d = *driver_;
    std::string code = start_sign_in();
    ASSERT_FALSE(code.empty()) << d.execute("return document.body.innerText;") << "\n" << log();
    service_->admin("/admin/approve", {{"userCode", code}});
    ASSERT_TRUE(d.until("location.hash === '#/connect'", 30s)) << log();

    // Calls are started in the page and their answers kept there, so no script of the driver
    // waits through the stall.
    auto ask = [&](int n) {
        d.execute(
            "window.__late = []; const t0 = performance.now();"
            "const took = () => Math.round((performance.now() - t0) / 1000);"
            "for (let i = 0; i < " +
            std::to_string(n) +
            "; i++) window.__CORVANTA_SHELL__.invoke('api_get', {path: '/api/cli/usage'}).then("
            "  (v) => window.__late.push({ok: true, s: took(), v}),"
            "  (v) => window.__late.push({ok: false, s: took(), v}));"
            "return true;");
    };
    auto all_answered = [&](int n, std::chrono::seconds stall) {
        std::this_thread::sleep_for(stall);
        bool done = d.until("window.__late && window.__late.length === " + std::to_string(n), 30s);
        auto late = d.execute("return window.__late;");
        EXPECT_TRUE(done) << late.dump() << "\n" << log();
        if (!late.is_array()) return;
        for (auto& a : late) {
            EXPECT_EQ(a["ok"], true) << a.dump();
            if (stall.count() > 0)
                EXPECT_GE(a["s"].get<int>(), stall.count() - 1) << "not stalled: " << a.dump();
        }
    };

    // Ten in flight at once, each answered after 30 s, then the same read answered at once; then
    // the same after a minute. The page's own reads may be stalled too.
    for (int stall : {30, 60}) {
        service_->admin("/admin/fault",
                        {{"path", "/api/cli/usage"}, {"count", 40}, {"delayMs", stall * 1000}});
        ask(10);
        all_answered(10, std::chrono::seconds(stall));
        service_->admin("/admin/faults/clear");
        ask(10);
        all_answered(10, 0s);
    }
    expect_alive_and_signed_in();
}

}  // namespace
