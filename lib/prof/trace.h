// The execution tracer: while a window is open, request spans per task and worker (stage by
// stage, from lib/http's span seam) are recorded; the result is Trace Event Format JSON.
#pragma once

#include <string>

namespace prof {

// Opens the process-wide trace window. Empty text on success, else the reason
// ("tracing is already enabled").
std::string StartTrace();
// Closes the window and returns {"traceEvents": [...], "displayTimeUnit": "ms"} with thread
// names, every request as a span per task and worker thread, its stages nested inside.
std::string StopTrace();

}  // namespace prof
