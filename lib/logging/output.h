// A locked, unbuffered output on a file descriptor: each text leaves in one write(2) under a
// lock held for that write only, so texts of concurrent writers never interleave.
#pragma once

#include <mutex>
#include <string_view>

namespace logging {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // Writes all of text; 0, or the errno of the failed write. A short write is continued (still
  // under the lock) and an interrupted one retried.
  int Write(std::string_view text);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
};

// The system's text for errno, without locale: "Bad file descriptor".
std::string_view ErrorText(int error);

}  // namespace logging
