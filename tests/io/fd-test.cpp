#include "lib/io/fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// A scripted write(2): each call's answer in turn (a count to take, or -errno), then all it is
// given; what it took is kept.
struct ScriptedWrite {
  static inline std::string taken;
  static inline std::vector<ssize_t> answers;
  static inline std::size_t next = 0;
  static ssize_t call(int, const void* data, std::size_t size) {
    ssize_t answer = next < answers.size() ? answers[next++] : static_cast<ssize_t>(size);
    if (answer < 0) {
      errno = static_cast<int>(-answer);
      return -1;
    }
    const std::size_t n = std::min(size, static_cast<std::size_t>(answer));
    taken.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  }
};

TEST(IoWriteAll, ContinuesShortWritesAndRetriesInterruptedOnes) {
  struct Case {
    std::vector<ssize_t> answers;
    int error;
    std::string taken;
  };
  const Case cases[] = {
      {{}, 0, "hello world"},
      {{1, 1, 3}, 0, "hello world"},
      {{-EINTR, 4, -EINTR}, 0, "hello world"},
      {{5, -EPIPE}, EPIPE, "hello"},
      {{-EBADF}, EBADF, ""},
      {{2, 0}, EIO, "he"},  // a descriptor that takes nothing ends the write
  };
  for (const Case& c : cases) {
    ScriptedWrite::taken.clear();
    ScriptedWrite::answers = c.answers;
    ScriptedWrite::next = 0;
    EXPECT_EQ(io::WriteAll(1, "hello world", ScriptedWrite::call), c.error);
    EXPECT_EQ(ScriptedWrite::taken, c.taken);
  }
  EXPECT_EQ(io::WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(io::WriteAll(-1, ""), 0);  // nothing to write: no call
}

}  // namespace
