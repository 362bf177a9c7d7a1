#include <lumaris/io/fd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace io {

int ReadAll(int fd, std::string& out, std::size_t most) {
  char buffer[65536];
  while (most > 0) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
    most -= static_cast<std::size_t>(n);
  }
  return 0;
}

int ReadFile(const std::string& path, std::string& out, std::size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ReadAll(fd, out, most);
  ::close(fd);
  return error;
}

}  // namespace io
