/*
 * Writes two start-up marks to standard error, each at most once per process, as CLOCK_MONOTONIC
 * nanoseconds. The first command is claimed through an atomic exchange, so concurrent callers on
 * any thread yield one line. The first draw is only counted once a load-changed handler has seen a
 * commit. The commit and draw flags are shared by every view passed to trace_first_draw.
 */
#include "shell/gtk/trace.hpp"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace shell::gtk {

namespace {

std::atomic<bool> g_commanded{false};
bool g_committed = false;  // main thread only
bool g_drawn = false;      // main thread only

void write_mark(const char* what) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    std::fprintf(stderr, "startup: %s %lld\n", what, ns);
    std::fflush(stderr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) g_committed = true;
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
    if (g_committed && !g_drawn) {
        g_drawn = true;
        write_mark("first-draw");
    }
    return FALSE;
}

}  // namespace

bool startup_trace_enabled() {
    // Read once; later changes to the environment are ignored.
    static const bool enabled = std::getenv("DUDO_STARTUP_TRACE") != nullptr;
    return enabled;
}

void trace_first_command() {
    if (startup_trace_enabled() && !g_commanded.exchange(true)) write_mark("first-command");
}

void trace_first_draw(WebKitWebView* view) {
    if (!startup_trace_enabled()) return;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    // Connected after the default handler, so the mark follows the view's own drawing; returning
    // FALSE leaves other handlers running.
    g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);
}

}  // namespace shell::gtk
