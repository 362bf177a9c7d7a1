// A locked, unbuffered output on a file descriptor: each text leaves in one write(2) under a
// lock held for that write only, so texts of concurrent writers never interleave. An output
// whose descriptor is the journal's stream sends each text as one journal entry instead.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <lumaris/io/fd.h>
#include <lumaris/logging/journal.h>

namespace logging {

// The system call that writes: SystemWrite, or in tests and benchmarks one that fails or
// discards.
using io::WriteCall;

// write(2) as the bare system call. The C library's wrapper makes it a cancellation point, at
// the price of two atomic updates of the thread's state per call; no thread of this process is
// ever cancelled, so every record's write is spared them.
ssize_t SystemWrite(int fd, const void* data, std::size_t size);
// Told, after the write, how long a writer waited for the lock when another one held it.
using ContentionHook = void (*)(std::int64_t waitedNanos);

class Output {
 public:
  // With a journal, texts go to it as entries, and to fd only when the journal refuses one.
  Output(int fd, WriteCall write, ContentionHook onContention = nullptr,
         std::unique_ptr<Journal> journal = nullptr)
      : fd_(fd), write_(write), onContention_(onContention), journal_(std::move(journal)) {}
  // Writes all of text; 0, or the errno of the failed write. A short write is continued (still
  // under the lock) and an interrupted one retried. With a journal, text is sent as one entry at
  // level's priority; a text the journal does not take is written to fd, so that none is lost.
  int Write(std::string_view text, Level level = Level::kInfo);
  int fd() const { return fd_; }

 private:
  int fd_;
  WriteCall write_;
  ContentionHook onContention_;
  std::unique_ptr<Journal> journal_;
  std::mutex mutex_;
};

}  // namespace logging
