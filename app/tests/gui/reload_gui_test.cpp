// A reload of the page in the real program starts it afresh: the native side forgets the
// listeners and channels of the documents before, and nothing meant for one of them reaches the
// new one, although the new document numbers its channels and calls from 1 again.
#include <gtest/gtest.h>

#include <string>

#include "support/program_session.hpp"

namespace {

using namespace test_support;
using Json = WebDriver::Json;

// In the page, once it has settled: counts the calls it makes to `detect_tools` (every call goes
// through JSON.stringify), registers a listener for "reload-probe" after the page's own, and
// makes channels that nobody listens to, before it and up to past the highest channel number of
// the loads before (`arguments[1]`). Then "desktop-apps-changed" and "reload-probe" (with the load's number,
// `arguments[0]`) are sent once each; after a while the script gives what the page heard.
constexpr const char* kProbe = R"JS(
  const done = arguments[arguments.length - 1];
  const [load, earlier] = arguments;
  const shell = window.__CORVANTA_SHELL__;
  const detects = [];
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && value.cmd === 'detect_tools') detects.push(value.id);
    return stringify.call(JSON, value, ...rest);
  };
  (async () => {
    const heard = [];
    const stray = [];
    // Each load's listener gets a number one higher than the load before's, which is left to a
    // channel nobody listens to.
    for (let i = 0; i < load; i++) new shell.Channel((m) => stray.push(m));
    await shell.listen('reload-probe', (e) => heard.push(e.payload));
    let top = 0;
    do {
      top = new shell.Channel((m) => stray.push(m)).id;
    } while (top < earlier + 8);
    await shell.invoke('plugin:event|emit', { event: 'desktop-apps-changed' });
    await shell.invoke('plugin:event|emit', { event: 'reload-probe', payload: load });
    await new Promise((r) => setTimeout(r, 1500));
    JSON.stringify = stringify;
    done({ heard, stray, top, detects: detects.length });
  })().catch((e) => done({ error: String(e) }));
)JS";

class ReloadGui : public ProgramSession {
  protected:
    ReloadGui() : ProgramSession("dudo-reload") {}

    // The page is up and signed out: its listeners are registered and its first reads done.
    bool settled() {
        return driver_->until(
            "[...document.querySelectorAll('button')].some((e) => e.textContent.trim() === "
            "'Continue in your browser')",
            60s);
    }

    void reload() {
        auto r = driver_->request(boost::beast::http::verb::post,
                                  "/session/" + driver_->session() + "/refresh", Json::object());
        ASSERT_TRUE(r.has_value());
    }
};

TEST_F(ReloadGui, EachLoadHearsEachEventOnceAndOnlyOnItsOwnChannels) {
    auto& d = *driver_;
    int top = 0;
    for (int load = 0; load < 3; load++) {
        SCOPED_TRACE("load " + std::to_string(load));
        if (load > 0) reload();
        ASSERT_TRUE(settled()) << d.execute("return document.body.innerText;") << "\n" << log();
        auto r = d.execute_async(kProbe, Json::array({load, top}));
        ASSERT_TRUE(r.is_object() && r.contains("top")) << r.dump() << "\n" << log();
        // Once, from this load's own listener, whatever the loads before registered.
        EXPECT_EQ(r["heard"], Json::array({load})) << r.dump();
        EXPECT_EQ(r["detects"], 1) << r.dump();
        // The channels numbered like the listeners of the loads before hear nothing.
        EXPECT_EQ(r["stray"], Json::array()) << r.dump();
        top = r["top"].get<int>();
    }
}

// A sign-in started before a reload goes on natively; its answer and its pending code belong to
// the document that is gone. The new document's own sign-in is neither settled by the old one's
// answer nor given its code.
TEST_F(ReloadGui, ACallMadeBeforeAReloadSettlesNothingAfterIt) {
    auto& d = *driver_;
    ASSERT_TRUE(settled()) << log();
    d.execute(
        "const shell = window.__CORVANTA_SHELL__;"
        "shell.invoke('sign_in', {onPending: new shell.Channel(() => {})}).catch(() => {});"
        "return true;");
    reload();
    ASSERT_TRUE(settled()) << log();
    // The second sign-in ends the first, whose "cancelled" answer arrives in this document.
    auto r = d.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const shell = window.__CORVANTA_SHELL__;
      const codes = [];
      let settled = null;
      shell.invoke('sign_in', { onPending: new shell.Channel((m) => codes.push(m)) })
        .then((v) => { settled = { ok: v }; }, (e) => { settled = { failed: e }; });
      setTimeout(async () => {
        const before = settled;
        await shell.invoke('cancel_sign_in');
        await new Promise((r) => setTimeout(r, 500));
        done({ before, after: settled, codes: codes.length });
      }, 3000);
    )JS");
    EXPECT_EQ(r["before"], nullptr) << r.dump();
    EXPECT_EQ(r["after"], Json({{"failed", "cancelled"}})) << r.dump();
    EXPECT_EQ(r["codes"], 1) << r.dump() << "\n" << log();
}

}  // namespace
