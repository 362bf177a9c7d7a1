/*
 * Checks writing a whole text to a descriptor, and reading from a descriptor or a path, where each
 * call returns 0 or an errno value. Short and interrupted writes come from a scripted function
 * handed to WriteAll; its script and the bytes it took are static, so each case resets them before
 * the call. The read tests run on a real temporary file, a pipe and paths; the file and the pipe
 * are filled through WriteAll, so a fault in it shows there too.
 */
#include <lumaris/io/fd.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
  // {1, 1, 3} takes "h", "e" and "llo"; the script is then used up and the next call takes "
  // world".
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

TEST(IoReadAll, ReadsToTheEndOrTheLimit) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  // Longer than one read of the loop.
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i) + ' ';
  ASSERT_EQ(io::WriteAll(fd, text), 0);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

  std::string out = "kept:";
  // The limit counts the bytes added, not the length of out, which already holds "kept:"; the next
  // read goes on at offset 10.
  EXPECT_EQ(io::ReadAll(fd, out, 10), 0);
  EXPECT_EQ(out, "kept:" + text.substr(0, 10));
  out.clear();
  EXPECT_EQ(io::ReadAll(fd, out), 0);
  EXPECT_EQ(out, text.substr(10));
  EXPECT_EQ(io::ReadAll(fd, out), 0);  // at the end: nothing more
  EXPECT_EQ(out.size(), text.size() - 10);
  std::fclose(file);

  out.clear();
  EXPECT_EQ(io::ReadAll(-1, out), EBADF);
  EXPECT_EQ(out, "");
}

TEST(IoReadAll, ReadsAPipeUntilItsWriterCloses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(io::WriteAll(fds[1], "one "), 0);
  ASSERT_EQ(io::WriteAll(fds[1], "two"), 0);
  // Without this close the read below would wait forever, as a pipe ends once its writers are
  // closed.
  close(fds[1]);
  std::string out;
  EXPECT_EQ(io::ReadAll(fds[0], out), 0);
  EXPECT_EQ(out, "one two");
  close(fds[0]);
}

TEST(IoReadFile, ReadsAWholeFileOrSaysWhyNot) {
  std::string out;
  EXPECT_EQ(io::ReadFile("/proc/self/comm", out), 0);
  EXPECT_TRUE(out.ends_with("\n")) << out;
  out.clear();
  EXPECT_EQ(io::ReadFile("/proc/self/cmdline", out, 3), 0);
  EXPECT_EQ(out.size(), 3u);
  out.clear();
  EXPECT_EQ(io::ReadFile("/nonexistent/file", out), ENOENT);
  // A directory can be opened for reading; it is the read itself that fails.
  EXPECT_EQ(io::ReadFile("/", out), EISDIR);
  EXPECT_EQ(out, "");
}

}  // namespace
