#include <lumaris/prof/contention.h>

#include <chrono>
#include <span>
#include <vector>

#include <lumaris/prof/stack-record.h>
#include <lumaris/stack/stack.h>

namespace prof {
namespace {

// Stacks captured here lead with a return address into the recording caller; kept out of line
// so that the frames to skip are known.
[[gnu::noinline]] std::vector<std::uintptr_t> callerStack(int skip) {
  std::vector<std::uintptr_t> s = stack::Capture(skip + 1);
  if (!s.empty()) --s[0];
  return s;
}

// Contentions come by the thousand a second when the service is busy, each on the worker that
// waited: their stacks are walked by frame pointers into the caller's array, which is cheap.
// The innermost 64 frames are kept, as deep as any wait of this program goes.
constexpr std::size_t kContentionDepth = 64;

[[gnu::noinline]] std::size_t contentionStack(std::span<std::uintptr_t> out, int skip) {
  std::size_t n = stack::CaptureFramePointers(out, skip + 1);
  if (n > 0) --out[0];
  return n;
}

}  // namespace

[[gnu::noinline]] void RecordContention(Contention kind, std::int64_t delayNanos, int skipFrames) {
  std::uintptr_t frames[kContentionDepth];
  std::size_t n = contentionStack(frames, skipFrames + 1);
  contentionRecord(kind).add(std::span(frames, n), 1, delayNanos);
}

[[gnu::noinline]] void Mutex::lock() {
  if (mutex_.try_lock()) return;
  auto start = std::chrono::steady_clock::now();
  mutex_.lock();
  auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  // The stack is taken here: a call to RecordContention could become a jump that drops this frame.
  std::uintptr_t frames[kContentionDepth];
  std::size_t n = contentionStack(frames, 1);
  contentionRecord(Contention::kMutex).add(std::span(frames, n), 1, waited.count());
}

[[gnu::noinline]] void RecordThreadCreation(int skipFrames) {
  threadCreationRecord().add(callerStack(skipFrames + 1), 1, 0);
}

}  // namespace prof
