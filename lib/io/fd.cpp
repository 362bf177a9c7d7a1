/*
 * Loops over a view shrunk by each write's count; an error return does not tell how much went out.
 */
#include "lib/io/fd.h"

#include <cerrno>

namespace io {

int WriteAll(int fd, std::string_view text, WriteCall write) {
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

}  // namespace io
