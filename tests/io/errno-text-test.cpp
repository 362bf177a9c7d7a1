#include <lumaris/io/errno-text.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using io::ErrnoText;
using io::FirstLetter;

struct ErrnoCase {
  int error;
  const char* asWritten;
  const char* lower;
};

TEST(IoErrnoText, SystemTextInEitherCase) {
  const ErrnoCase cases[] = {
      {ENOENT, "No such file or directory", "no such file or directory"},
      {EADDRINUSE, "Address already in use", "address already in use"},
      {EBADF, "Bad file descriptor", "bad file descriptor"},
      {0, "Success", "success"},
      {EDOTDOT, "RFS specific error", "RFS specific error"},  // an acronym keeps its capitals
      {1234, "Unknown error 1234", "unknown error 1234"},
      {-1, "Unknown error -1", "unknown error -1"},
  };
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(ErrnoText(c.error), c.asWritten) << c.error;
    EXPECT_EQ(ErrnoText(c.error, FirstLetter::kLower), c.lower) << c.error;
  }
}

TEST(IoErrnoText, SameTextsAsStrerrorInTheCLocale) {
  // The process never leaves the C locale, where strerror speaks the system's own table: the
  // texts are the ones strerror gave, known values and unknown ones alike.
  for (int error = -2; error <= 200; ++error) {
    const std::string text = ErrnoText(error);
    EXPECT_EQ(text, std::strerror(error)) << error;
    const std::string lower = ErrnoText(error, FirstLetter::kLower);
    EXPECT_EQ(lower.substr(1), text.substr(1)) << error;
  }
}

}  // namespace
