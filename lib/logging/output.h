// A locked, unbuffered output on a file descriptor: each text leaves in one write(2) under a
// lock held for that write only, so texts of concurrent writers never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/io/fd.h"

namespace logging {

// The system call that writes: ::write, or in tests and benchmarks one that fails or discards.
using io::WriteCall;
// Told, after the write, how long a writer waited for the lock when another one held it.
using ContentionHook = void (*)(std::int64_t waitedNanos);

class Output {
 public:
  Output(int fd, WriteCall write, ContentionHook onContention = nullptr)
      : fd_(fd), write_(write), onContention_(onContention) {}
  // Writes all of text; 0, or the errno of the failed write. A short write is continued (still
  // under the lock) and an interrupted one retried. waitingSince: when this text first found the
  // lock taken (steady clock nanoseconds), if it did before; the wait reported is the whole one.
  int Write(std::string_view text, std::int64_t waitingSince = 0);
  // The same, but only when the lock is free or only its holder is ahead; nullopt, having
  // written nothing, when other writers already wait for it. The first busy try sets
  // waitingSince, for the tries and the Write that follow.
  std::optional<int> TryWrite(std::string_view text, std::int64_t& waitingSince);
  int fd() const { return fd_; }

 private:
  // Takes the lock that another writer holds: spins for about one write, then sleeps.
  void wait(std::unique_lock<std::mutex>& lock);
  void reportWait(std::int64_t since);

  int fd_;
  WriteCall write_;
  ContentionHook onContention_;
  std::mutex mutex_;
  std::atomic<int> waiting_{0};  // writers waiting for the lock
};

// The system's text for errno, without locale: "Bad file descriptor".
std::string_view ErrorText(int error);

}  // namespace logging
