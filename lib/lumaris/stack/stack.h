// Stack capture and symbolization in process (DWARF through libdw), shared by the logger,
// the HTTP server's failure lines and the profile encoders. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stack {

// Writes the return addresses of the calling thread into out, innermost first: the first one is
// in the function that called Capture (Capture's own frame is left out), after `skip` more
// frames are left out; returns how many were written. No allocation.
std::size_t Capture(std::span<std::uintptr_t> out, int skip = 0);
std::vector<std::uintptr_t> Capture(int skip = 0);
// The same by the chain of frame pointers: a few loads a frame, no unwind tables, cheap enough
// for events that come by the thousand a second. All of this program is built with frame
// pointers; the walk ends at the first frame outside the thread's stack or out of order, so a
// library function without one ends it early (or, seldom, adds a frame that is not there).
std::size_t CaptureFramePointers(std::span<std::uintptr_t> out, int skip = 0);

struct Frame {
  std::string function;  // demangled, fully qualified; "" when unknown
  std::string file;      // full path of the source file; "" when unknown
  int line = 0;
};

// The frames at one code address: innermost inlined frame first, the containing function last.
// pc is looked up as given (callers pass return addresses minus one). Empty when unknown.
std::vector<Frame> Symbolize(std::uintptr_t pc);

struct Function {
  std::string name;  // demangled
  std::uintptr_t start = 0;
  std::uintptr_t size = 0;
};
// The function of the running program whose code holds pc, if any.
std::optional<Function> FunctionAt(std::uintptr_t pc);

// Keeps the debug information read for look-ups open while it lives, for callers that look up
// many addresses at once (a profile); when the last one ends it is let go of, so that the process
// does not keep the parsed tables between uses. What the look-ups found stays known.
class KeepDebugInfo {
 public:
  KeepDebugInfo();
  ~KeepDebugInfo();
  KeepDebugInfo(const KeepDebugInfo&) = delete;
  KeepDebugInfo& operator=(const KeepDebugInfo&) = delete;
};

// The stack text: each frame "name\n\tpath:line", frames joined by "\n", no trailing newline.
// Return addresses are adjusted onto their call instruction; the debug information is let go of
// when it is done, unless a KeepDebugInfo keeps it.
std::string Format(std::span<const std::uintptr_t> returnAddresses);
// The stack of the calling thread, from its caller outward (skip more frames if asked).
std::string Current(int skip = 0);

}  // namespace stack
