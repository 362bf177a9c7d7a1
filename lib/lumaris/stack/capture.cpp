// Stack capture: the return addresses of the calling thread, by the unwind tables or by the chain
// of frame pointers.
#include <lumaris/stack/stack.h>

#include <pthread.h>
#include <unwind.h>

namespace stack {
namespace {

struct Walk {
  std::uintptr_t* out;
  std::size_t capacity;
  std::size_t count;
  int skip;
  std::vector<std::uintptr_t>* grow;  // set: append without limit
};

_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  int exact = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &exact);
  if (ip == 0) return _URC_END_OF_STACK;
  // A signal frame's address is the interrupted instruction itself; shift it so that the
  // return-address adjustment of the symbolizer lands on it again.
  if (exact != 0) ++ip;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  if (walk->grow != nullptr) {
    walk->grow->push_back(ip);
    return _URC_NO_REASON;
  }
  if (walk->count == walk->capacity) return _URC_END_OF_STACK;
  walk->out[walk->count++] = ip;
  return _URC_NO_REASON;
}

// The calling thread's stack, [low, high); empty when the system does not tell.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

StackBounds threadStack() {
  // Asked once per thread: for the main thread the answer comes from /proc/self/maps.
  thread_local const StackBounds bounds = [] {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      b.low = reinterpret_cast<std::uintptr_t>(address);
      b.high = b.low + size;
    }
    pthread_attr_destroy(&attr);
    return b;
  }();
  return bounds;
}

}  // namespace

[[gnu::noinline]] std::size_t Capture(std::span<std::uintptr_t> out, int skip) {
  // The first frame the unwinder reports is this function's own.
  Walk walk{out.data(), out.size(), 0, skip < 0 ? 1 : skip + 1, nullptr};
  _Unwind_Backtrace(collect, &walk);
  return walk.count;
}

[[gnu::noinline]] std::vector<std::uintptr_t> Capture(int skip) {
  std::vector<std::uintptr_t> out;
  out.reserve(64);
  Walk walk{nullptr, 0, 0, skip < 0 ? 1 : skip + 1, &out};
  _Unwind_Backtrace(collect, &walk);
  return out;
}

[[gnu::noinline]] std::size_t CaptureFramePointers(std::span<std::uintptr_t> out, int skip) {
  const StackBounds bounds = threadStack();
  if (bounds.high - bounds.low < 2 * sizeof(std::uintptr_t))
    return 0;  // nowhere known to be safe to read
  // A frame record is the caller's frame pointer and then the return address into the caller;
  // this function's own record leads to the function that called it.
  auto* frame = static_cast<const std::uintptr_t*>(__builtin_frame_address(0));
  std::size_t count = 0;
  while (count < out.size()) {
    auto at = reinterpret_cast<std::uintptr_t>(frame);
    if (at < bounds.low || at > bounds.high - 2 * sizeof(std::uintptr_t) ||
        at % sizeof(std::uintptr_t) != 0)
      break;
    std::uintptr_t returnAddress = frame[1];
    if (returnAddress == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      out[count++] = returnAddress;
    }
    // Frames lie ever higher on the stack; anything else is not a frame pointer.
    auto* next = reinterpret_cast<const std::uintptr_t*>(frame[0]);
    if (next <= frame) break;
    frame = next;
  }
  return count;
}

}  // namespace stack
