// Test helpers for log output: an in-memory file that stands in for a stream, its text split into
// records, and a time zone set for one test.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace logtest {

// Everything written to fd so far, read from its start.
inline std::string ReadAll(int fd) {
  std::string text;
  char chunk[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// The lines of text, each without its line ending; fails the test if text follows the last one.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last line ending";
  return lines;
}

// An in-memory file that stands in for the standard error stream.
class Captured {
 public:
  Captured() : fd_(memfd_create("log", 0)) {}
  ~Captured() { close(fd_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  int fd() const { return fd_; }
  std::string Text() const { return ReadAll(fd_); }
  std::vector<std::string> Lines() const { return SplitLines(Text()); }

 private:
  int fd_;
};

// Sets TZ while it lives and puts the old value back.
class ScopedTimeZone {
 public:
  ScopedTimeZone() = default;
  explicit ScopedTimeZone(const char* zone) { Set(zone); }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

}  // namespace logtest
