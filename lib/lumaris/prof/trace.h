// The execution tracer: while a window is open, request spans per task and worker (stage by
// stage, from lib/task's span seam) are recorded; the result is Trace Event Format JSON.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <lumaris/error/result.h>

namespace prof {

// The most events one window keeps (a begin or an end each, 48 bytes): about a second of a
// fully loaded service. Past it the trace records nothing more, and says so.
inline constexpr std::size_t kMaxTraceEvents = 500'000;

// A closed window, written out piece by piece so that its text is never held whole:
// {"traceEvents": [...], "displayTimeUnit": "ms"} with thread names, every request as a span per
// task and worker thread, its stages nested inside.
class Trace {
 public:
  struct State;
  explicit Trace(std::unique_ptr<State> state);
  Trace(Trace&&) noexcept;
  Trace& operator=(Trace&&) noexcept;
  ~Trace();

  // The next piece of the text, some tens of kilobytes; empty once all of it is out.
  std::string Next();

 private:
  std::unique_ptr<State> state_;
};

// Opens the process-wide trace window; fails with the reason ("tracing is already enabled")
// while one is open.
error::Result<> StartTrace();
// Closes the window (an empty trace when none was open).
Trace StopTrace();

}  // namespace prof
