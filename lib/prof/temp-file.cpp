/*
 * Makes a temporary file whose name is gone before the caller gets it, so the data lasts only
 * while a descriptor stays open. The object owns that descriptor: moves pass it on, and the
 * destructor closes it.
 */
#include "lib/prof/temp-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace prof {

error::Result<TempFile> TempFile::Make() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                        "/lumaris-profile-XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  // A TMPDIR where no file can be made falls back to /tmp, and the error reported is then that of
  // this second try.
  if (fd < 0 && dir != nullptr) {
    pattern = "/tmp/lumaris-profile-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
  }
  if (fd < 0) return error::Failure{std::string("cannot make a temporary file: ") + std::strerror(errno)};
  fchmod(fd, 0600);
  // Nothing is left behind, whatever happens to the process afterwards.
  unlink(pattern.c_str());
  return TempFile(fd);
}

// The /proc path lets code in this process that wants a file name open the unlinked file.
TempFile::TempFile(int fd) : fd_(fd), path_("/proc/self/fd/" + std::to_string(fd)) {}

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
}

error::Result<std::string> TempFile::contents() const {
  std::string out;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    // Reading at explicit offsets starts at byte 0 wherever the descriptor's own position stands,
    // and leaves it there.
    ssize_t n = pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Failure{std::string("cannot read a temporary file: ") + std::strerror(errno)};
    // Tagged, since a failure too is made from a text.
    if (n == 0) return {boost::system::in_place_value, std::move(out)};
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace prof
