// A private temporary file for writers that want a path (the CPU profiler, the heap dump): made
// with mode 0600 and unlinked at once; the writer opens it again through /proc/self/fd.
#pragma once

#include <string>

#include <lumaris/error/result.h>

namespace prof {

class TempFile {
 public:
  // Fails with the reason when no file could be made in $TMPDIR or /tmp.
  static error::Result<TempFile> Make();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  // The path through which the file can be opened while this object lives.
  const std::string& path() const { return path_; }
  // Everything written to the file so far; fails with the reason when it cannot be read.
  error::Result<std::string> contents() const;

 private:
  explicit TempFile(int fd);
  int fd_;
  std::string path_;
};

}  // namespace prof
