// The native stacks of every thread of the process, each caught by a signal that the thread
// answers in its handler; a thread that does not answer in time is listed without a stack.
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

// Every thread of the process, in thread-id order. One capture runs at a time.
std::vector<ThreadStack> CaptureThreadStacks();

}  // namespace prof
