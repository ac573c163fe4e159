// Start-up timing for the start-up benchmark (bench/startup_bench): with DUDO_STARTUP_TRACE set,
// the page's first command and the first drawing of the loaded page are written to standard
// error as "startup: first-command NS" and "startup: first-draw NS" (CLOCK_MONOTONIC
// nanoseconds). Without it nothing is connected and nothing is written.
#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

bool startup_trace_enabled();
void trace_first_command();
// Watches `view` for its first drawing after its page was committed.
void trace_first_draw(WebKitWebView* view);

}  // namespace shell::gtk
