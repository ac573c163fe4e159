// The page's bridge in a real web view under Xvfb: calls answered at once and long after they were
// made, many at a time. WebKit reads script messages in a context of its own that it replaces
// after ten idle seconds, so each late round here outlives one; the process must survive them
// all, and every answer must reach the call that asked for it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page_queue.hpp"

namespace {

using shell::Json;
using shell::PageCall;

// Runs `f` on the main loop after `ms`.
void after(int ms, std::function<void()> f) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        +[](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)),
        +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A window whose page runs `script` with the bridge in place (and `next` after a "reload"
// call), and commands that answer as asked: "later" with its arguments after `args.ms`, "now"
// with them at once, "fail" with a rejection; "burst" sends `args.n` equal messages to the
// channel `args.channel` from another thread, then answers; "burst-here" does the same on the
// main thread while its message is being handled; "report" ends the run with its arguments.
// Answers and messages go through the window's queue, as in the program.
struct Page {
    explicit Page(const std::string& script, std::string next = {}) : next_(std::move(next)) {
        gtk_init(nullptr, nullptr);
        shell::gtk::set_main_thread();
        auto* content = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        g_object_unref(content);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
        gtk_widget_show_all(window);
        shell::gtk::install_bridge(
            view_, "main", [this](PageCall call) { handle(call); },
            [this](const Json& m) { return queue_.send(m); }, {},
            [this] { return queue_.idle(); });
        load(script);
    }

    // Runs the loop until the page reports or `limit` passes.
    std::optional<Json> run(std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!result_ && std::chrono::steady_clock::now() < end)
            g_main_context_iteration(nullptr, TRUE);
        return result_;
    }

  private:
    void load(const std::string& script) {
        std::string html = "<!doctype html><script>" + script + "</script>";
        webkit_web_view_load_html(view_, html.c_str(), "http://localhost/");
    }

    void handle(const PageCall& call) {
        const auto& c = call.command;
        if (c == "fail") return call.responder.reject("refused");
        if (c == "later") {
            after(call.args.value("ms", 0), [r = call.responder, v = call.args] { r.resolve(v); });
            return;
        }
        if (c == "burst") {
            std::thread([this, call] {
                Json m = {{"kind", "channel"},
                          {"load", call.load},
                          {"id", call.args["channel"]},
                          {"payload", "piece"}};
                for (int i = 0; i < call.args["n"].get<int>(); ++i) (void)queue_.send(m);
                call.responder.resolve("sent");
            }).detach();
            return;
        }
        if (c == "burst-here") {
            Json m = {{"kind", "channel"},
                      {"load", call.load},
                      {"id", call.args["channel"]},
                      {"payload", "piece"}};
            for (int i = 0; i < call.args["n"].get<int>(); ++i) (void)queue_.send(m);
            return call.responder.resolve("sent");
        }
        if (c == "report") result_ = call.args;
        if (c == "reload") load(next_);
        call.responder.resolve(call.args);
    }

    WebKitWebView* view_ = nullptr;
    shell::gtk::PageQueue queue_{[this] { return view_; }};
    std::string next_;
    std::optional<Json> result_;
};

bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// Rounds of 40 calls at once, each answered 13 s later, then 40 answered at once, all with the same
// text: the late answers are sent after WebKit has replaced the context their messages came in,
// and the same text then goes out again in the new one.
[[noreturn]] void many_late_answers() {
    Page page(R"JS(
              (async () => {
                const shell = window.__CORVANTA_SHELL__;
                const wrong = [];
                for (let round = 0; round < 2; round++) {
                  // The same answer many times over: late, then at once.
                  const args = { ms: 13000, pad: 'x'.repeat(100000) };
                  const late = Array.from({ length: 40 }, () => shell.invoke('later', args));
                  const now = [];
                  for (const v of await Promise.all(late)) if (v.pad !== args.pad) wrong.push('late');
                  for (let i = 0; i < 40; i++) now.push(shell.invoke('now', args));
                  for (const v of await Promise.all(now)) if (v.pad !== args.pad) wrong.push('now');
                }
                await shell.invoke('report', { wrong });
              })().catch((e) => shell.invoke('report', { error: String(e) }));
            )JS");
    auto result = page.run(std::chrono::seconds(90));
    if (!result) {
        std::fprintf(stderr, "no report\n");
        std::_Exit(2);
    }
    if (*result != Json{{"wrong", Json::array()}}) {
        std::fprintf(stderr, "%s\n", result->dump().c_str());
        std::_Exit(3);
    }
    std::fprintf(stderr, "all answered\n");
    std::_Exit(0);
}

TEST(BridgeGui, ManyCallsAnsweredLongAfterTheyWereMade) {
    if (!have_display()) GTEST_SKIP() << "no display";
    // In a child process: the fault this guards against kills the process.
    EXPECT_EXIT(many_late_answers(), ::testing::ExitedWithCode(0), "all answered");
}

// Answers go to the call that asked, rejections arrive as their text, a message that is not a
// call is refused, and an answer to a call of the page's previous load is not taken for one of
// the new load's calls (their counters start alike).
[[noreturn]] void answers_by_call() {
    // The first load's call is answered after the second load has made its own first call.
    Page page(R"JS(
              window.__CORVANTA_SHELL__.invoke('later', { ms: 1500, from: 'first load' });
              window.__CORVANTA_SHELL__.invoke('reload');
            )JS",
              R"JS(
              (async () => {
                const shell = window.__CORVANTA_SHELL__;
                const out = {};
                out.late = await shell.invoke('later', { ms: 3000, from: 'second load' });
                const [a, b] = await Promise.all([
                  shell.invoke('later', { ms: 600, which: 'a' }),
                  shell.invoke('now', { which: 'b' }),
                ]);
                out.pair = [a.which, b.which];
                out.failed = await shell.invoke('fail').then(() => 'resolved', (e) => e);
                out.invalid = await Promise.resolve(window.webkit.messageHandlers.corvanta
                  .postMessage('{"cmd": "now"}')).then(() => 'accepted', (e) => e.message);
                await shell.invoke('report', out);
              })().catch((e) => shell.invoke('report', { error: String(e) }));
            )JS");
    auto result = page.run(std::chrono::seconds(60));
    Json expected = {{"late", {{"ms", 3000}, {"from", "second load"}}},
                     {"pair", {"a", "b"}},
                     {"failed", "refused"},
                     {"invalid", "invalid bridge message"}};
    if (!result || *result != expected) {
        std::fprintf(stderr, "%s\n", result ? result->dump().c_str() : "no report");
        std::_Exit(3);
    }
    std::fprintf(stderr, "as expected\n");
    std::_Exit(0);
}

TEST(BridgeGui, AnswersReachTheirOwnCalls) {
    if (!have_display()) GTEST_SKIP() << "no display";
    EXPECT_EXIT(answers_by_call(), ::testing::ExitedWithCode(0), "as expected");
}

// Equal messages on a channel are pieces of data (a download's progress): every one reaches the
// page, in order before the answer sent after them, however many arrive while earlier batches
// are still on their way; also when the call is answered while its message is being handled,
// where an answer through the message's reply would overtake them.
[[noreturn]] void every_channel_message() {
    Page page(R"JS(
              (async () => {
                const shell = window.__CORVANTA_SHELL__;
                const got = [];
                const channel = new shell.Channel((m) => got.push(m));
                const counts = [];
                for (const [command, n] of [['burst', 1], ['burst', 5000], ['burst-here', 1],
                                            ['burst-here', 5000]]) {
                  got.length = 0;
                  const answer = await shell.invoke(command, { channel: channel.id, n });
                  counts.push([answer, got.length, got.every((m) => m === 'piece')]);
                }
                await shell.invoke('report', { counts });
              })().catch((e) => shell.invoke('report', { error: String(e) }));
            )JS");
    auto result = page.run(std::chrono::seconds(60));
    Json expected = {
        {"counts", {{"sent", 1, true}, {"sent", 5000, true}, {"sent", 1, true}, {"sent", 5000, true}}}};
    if (!result || *result != expected) {
        std::fprintf(stderr, "%s\n", result ? result->dump().c_str() : "no report");
        std::_Exit(3);
    }
    std::fprintf(stderr, "all delivered\n");
    std::_Exit(0);
}

TEST(BridgeGui, EqualChannelMessagesAreAllDelivered) {
    if (!have_display()) GTEST_SKIP() << "no display";
    EXPECT_EXIT(every_channel_message(), ::testing::ExitedWithCode(0), "all delivered");
}

}  // namespace
