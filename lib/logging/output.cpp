#include "lib/logging/output.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/io/fd.h"

namespace logging {
namespace {

// The holder is inside one write(2), a few microseconds: a writer that must have the lock spins
// about that long, which spares most waiters the sleep and the wake-up, costlier than the write.
constexpr int kSpins = 2048;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Reported outside the lock, so that the report never lengthens another writer's wait.
void Output::reportWait(std::int64_t since) {
  if (onContention_ != nullptr) onContention_(std::max<std::int64_t>(steadyNanos() - since, 1));
}

void Output::wait(std::unique_lock<std::mutex>& lock) {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  int spins = 0;
  do {
    pause();
  } while (!lock.try_lock() && ++spins < kSpins);
  if (!lock.owns_lock()) lock.lock();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

int Output::Write(std::string_view text, std::int64_t waitingSince) {
  std::int64_t since = waitingSince;
  int error = 0;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (since == 0) since = steadyNanos();
      wait(lock);
    }
    // A descriptor that takes nothing ends the write with EIO: it would hold the lock forever.
    error = io::WriteAll(fd_, text, write_);
  }
  if (since != 0) reportWait(since);
  return error;
}

std::optional<int> Output::TryWrite(std::string_view text, std::int64_t& waitingSince) {
  int error = 0;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (waitingSince == 0) waitingSince = steadyNanos();
      // Behind the holder alone the wait is shorter than going away and coming back.
      if (waiting_.load(std::memory_order_relaxed) > 0) return std::nullopt;
      wait(lock);
    }
    error = io::WriteAll(fd_, text, write_);
  }
  if (waitingSince != 0) reportWait(waitingSince);
  return error;
}

std::string_view ErrorText(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

}  // namespace logging
