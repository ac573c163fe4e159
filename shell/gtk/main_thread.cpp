/*
 * Runs work on the thread that runs the GTK loop: set_main_thread records that thread, post hands
 * a heap copy of the closure to a one-shot idle source on the default context, and on_main runs
 * inline when already there. After mark_loop_ended, post refuses and drops work.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace shell::gtk {

namespace {

// A default-constructed id matches no thread, so on_main_thread is false everywhere until
// set_main_thread runs.
std::thread::id g_main_id;
std::atomic<bool> g_ended{false};

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void set_main_thread() {
    g_main_id = std::this_thread::get_id();
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_id;
}

bool post(std::function<void()> f) {
    if (g_ended.load()) return false;
    // An idle source at default priority keeps the order of posts and runs between events.
    GSource* s = g_idle_source_new();
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    // destroy frees the heap copy when GLib drops the source, after run_once returns
    // G_SOURCE_REMOVE.
    g_source_set_callback(s, run_once, new std::function<void()>(std::move(f)), destroy);
    g_source_attach(s, g_main_context_default());
    g_source_unref(s);
    return true;
}

bool on_main(std::function<void()> f) {
    if (on_main_thread()) {
        f();
        return true;
    }
    return post(std::move(f));
}

void mark_loop_ended() {
    g_ended = true;
}

}  // namespace shell::gtk
