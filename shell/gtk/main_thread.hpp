// The one way onto the GTK main thread.
#pragma once

#include <functional>

namespace shell::gtk {

// Remembers the calling thread as the main thread (the thread that runs the GTK loop).
void set_main_thread();
bool on_main_thread();
// Queues `f` on the default GLib main context; never runs it inline. False once the loop has
// ended, and then `f` is dropped.
bool post(std::function<void()> f);
// Runs `f` now when called on the main thread, else queues it.
bool on_main(std::function<void()> f);
// After this, `post` refuses work.
void mark_loop_ended();

}  // namespace shell::gtk
