#include <lumaris/logging/output.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include <lumaris/io/fd.h>

namespace logging {
namespace {

constexpr int kSpins = 2048;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

ssize_t SystemWrite(int fd, const void* data, std::size_t size) {
  return syscall(SYS_write, fd, data, size);
}

int Output::Write(std::string_view text, Level level) {
  std::int64_t waited = 0;
  int error = 0;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      const auto start = std::chrono::steady_clock::now();
      // The holder is inside one write(2), a few microseconds: spinning for about that long
      // spares most waiters the sleep and the wake-up, which cost more than the write.
      for (int i = 0; i < kSpins && !lock.try_lock(); ++i) pause();
      if (!lock.owns_lock()) lock.lock();
      waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
    }
    // A descriptor that takes nothing ends the write with EIO: it would hold the lock forever.
    if (journal_ == nullptr || journal_->Send(level, text) != 0)
      error = io::WriteAll(fd_, text, write_);
  }
  // Reported outside the lock, so that the report never lengthens another writer's wait.
  if (waited > 0 && onContention_ != nullptr) onContention_(waited);
  return error;
}

}  // namespace logging
