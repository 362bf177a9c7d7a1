// The native stacks of every thread of the process, each caught by a signal that the thread
// answers in its handler; a thread that blocks the signal, or does not answer in time, is listed
// without a stack.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace prof {

struct ThreadStack {
  pid_t tid = 0;
  std::string name;
  // Leaf first: the leaf is where the thread was, every other frame a return address.
  std::vector<std::uintptr_t> stack;
  bool captured = false;
};

// Every thread of the process but the calling one, in thread-id order: the caller is the one
// doing the capture, whose own stack says nothing of the process. One capture runs at a time.
std::vector<ThreadStack> CaptureThreadStacks();

}  // namespace prof
