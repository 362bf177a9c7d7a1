// The execution tracer: while a window is open, request spans per task and worker (stage by
// stage, from lib/http's span seam) are recorded; the result is Trace Event Format JSON.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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

// Opens the process-wide trace window. Empty text on success, else the reason
// ("tracing is already enabled").
std::string StartTrace();
// Closes the window (an empty trace when none was open).
Trace StopTrace();

}  // namespace prof
