// Whole writes and reads on a file descriptor, and a whole small file: the loops that short
// counts and interrupted calls need around write(2) and read(2), in one place.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace io {

// The system call that writes: ::write, or in tests one that fails or takes little at a time.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all of text, continuing a short write and retrying an interrupted one. 0, or the errno
// of the write that failed; EIO for one that took nothing, which would otherwise repeat for ever.
// Inline: the logger's output writes every record through it.
inline int WriteAll(int fd, std::string_view text, WriteCall write = ::write) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Appends to out what fd gives until its end or until `most` bytes were read, retrying an
// interrupted read. 0, or the errno of the read that failed (what came before it stays in out).
int ReadAll(int fd, std::string& out, std::size_t most = kNoLimit);

// ReadAll of the file at path, opened for reading alone. 0, or the errno of the open or of the
// read that failed.
int ReadFile(const std::string& path, std::string& out, std::size_t most = kNoLimit);

}  // namespace io
