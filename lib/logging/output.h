// A locked, unbuffered output on a file descriptor: each text leaves in one write(2) under a
// lock held for that write only, so texts of concurrent writers never interleave.
#pragma once

#include <cstdint>
#include <mutex>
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
  // under the lock) and an interrupted one retried.
  int Write(std::string_view text);
  int fd() const { return fd_; }

 private:
  int fd_;
  WriteCall write_;
  ContentionHook onContention_;
  std::mutex mutex_;
};

// The system's text for errno, without locale: "Bad file descriptor".
std::string_view ErrorText(int error);

}  // namespace logging
