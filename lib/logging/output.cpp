#include "lib/logging/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logging {

int Output::Write(std::string_view text) {
  std::lock_guard lock(mutex_);
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write_(fd_, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a descriptor that takes nothing would hold the lock forever
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::string_view ErrorText(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

}  // namespace logging
