#include <lumaris/prof/temp-file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <lumaris/io/errno-text.h>
#include <lumaris/io/fd.h>

namespace prof {

error::Result<TempFile> TempFile::Make() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/lumaris-profile-XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0 && dir != nullptr) {
    pattern = "/tmp/lumaris-profile-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
  }
  if (fd < 0) return error::Failure{"cannot make a temporary file: " + io::ErrnoText(errno)};
  fchmod(fd, 0600);
  // Nothing is left behind, whatever happens to the process afterwards.
  unlink(pattern.c_str());
  return TempFile(fd);
}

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
  // The writers wrote through a descriptor of their own: this one still has to go back to the
  // start.
  std::string out;
  const int failure = lseek(fd_, 0, SEEK_SET) != 0 ? errno : io::ReadAll(fd_, out);
  if (failure != 0) {
    return error::Failure{"cannot read a temporary file: " + io::ErrnoText(failure)};
  }
  // Tagged, since a failure too is made from a text.
  return {boost::system::in_place_value, std::move(out)};
}

}  // namespace prof
