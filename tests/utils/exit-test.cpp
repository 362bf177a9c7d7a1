/*
 * Checks the error block's exact bytes and how the printing and exiting functions end a process.
 * The block is compared directly, while the functions that write or exit run in a forked child,
 * since they would otherwise end the test program. The helper inChild hands back the child's exit
 * status and what it wrote to standard output. Expected blocks use this process's own colour
 * decision, which the child inherits with its environment.
 */
#include <lumaris/utils/exit.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <lumaris/term/detect.h>

namespace {

const std::string kRead = "open x.yaml: no such file or directory";

TEST(ErrorBlock, Bytes) {
  // Marks are replaced only when arguments are given: "%s and %% and %d" without any stays as it
  // is, while "100%% of %s" with "x" becomes "100% of x". An argument is not scanned again, so one
  // that reads "%s" appears literally.
  struct {
    std::string message;
    std::vector<std::string> args;
    bool colored;
    std::string block;
  } cases[] = {
      {kRead, {}, false, "ERROR:\n " + kRead + "\n"},
      {kRead, {}, true, "\x1b[97;41mERROR:\n " + kRead + "\x1b[0m\n"},
      {"", {}, false, "ERROR:\n \n"},
      {"", {}, true, "\x1b[97;41mERROR:\n \x1b[0m\n"},
      {"100% full", {}, false, "ERROR:\n 100% full\n"},
      {"%s and %% and %d", {}, false, "ERROR:\n %s and %% and %d\n"},
      {"line one\nline two\nline three", {}, false, "ERROR:\n line one\nline two\nline three\n"},
      {"open %s: %s",
       {"a.yaml", "permission denied"},
       false,
       "ERROR:\n open a.yaml: permission denied\n"},
      {"100%% of %s", {"x"}, false, "ERROR:\n 100% of x\n"},
      {"%s%s", {"a", "%s"}, false, "ERROR:\n a%s\n"},
      // A mark without an argument left stays visible; other forms are kept.
      {"%s, %s", {"one"}, false, "ERROR:\n one, %s\n"},
      {"%d %s %", {"x"}, false, "ERROR:\n %d x %\n"},
      // Colour sequences inside the message: removed without colour, kept with it.
      {"a\x1b[1mb", {}, false, "ERROR:\n ab\n"},
      {"a\x1b[1mb", {}, true, "\x1b[97;41mERROR:\n a\x1b[1mb\x1b[0m\n"},
      {"%s", {"\x1b[31mred\x1b[0m"}, false, "ERROR:\n red\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::ErrorBlock(c.message, c.args, c.colored), c.block)
        << testing::PrintToString(c.message) << (c.colored ? " colored" : "");
  }
}

struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs body in a child whose standard output is a pipe (or, with target, the given file) and
// returns its exit status and output.
ChildResult inChild(const std::function<void()>& body, const char* target = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Output still buffered here would be copied into the child by fork and could then turn up in
  // the pipe as well.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int fd = target ? open(target, O_WRONLY) : fds[1];
    // 99 marks a failed setup and 98 a body that returned, so neither passes for a status the
    // tests expect. _exit also keeps the child from running the test program's exit handlers.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(99);
    body();
    _exit(98);
  }
  // While the parent holds the write end open, read would never report the end of the output.
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  // The pipe is drained before waitpid: a child with more output than the pipe holds blocks in
  // write, and waiting for it first would hang both.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  // A child ended by a signal gives 128 plus the signal's number, as in a shell.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

TEST(PrintErrorAndExit, WritesTheWholeBlockThenExitsWithOne) {
  auto r = inChild([] {
    std::printf("before ");  // buffered by stdio: must still come first
    utils::PrintErrorAndExit("open %s: %s", {"x.yaml", "no such file or directory"});
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "before " + utils::ErrorBlock(kRead, {}, term::ProcessColor().Colored()));
}

TEST(PrintErrorAndExit, LargeMessageArrivesWhole) {
  std::string big(200000, 'm');
  auto r = inChild([&] { utils::PrintErrorAndExit(big); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, utils::ErrorBlock(big, {}, term::ProcessColor().Colored()));
}

TEST(PrintErrorAndExit, WriteFailureStillExitsWithOne) {
  // On Linux each write to /dev/full fails for lack of space.
  EXPECT_EQ(inChild([] { utils::PrintErrorAndExit(kRead); }, "/dev/full").status, 1);
  EXPECT_EQ(inChild([] {
              close(STDOUT_FILENO);
              utils::PrintErrorAndExit(kRead);
            }).status,
            1);
}

TEST(Exit, EndsAtOnceWithTheCodeAfterFlushingStdio) {
  for (int code : {0, 1, 7}) {
    auto r = inChild([code] {
      std::printf("pending");
      utils::Exit(code);
    });
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.out, "pending");
  }
}

TEST(PrintError, ReturnsToTheCaller) {
  auto r = inChild([] {
    utils::PrintError("first");
    std::printf("after\n");
    std::fflush(stdout);
    // _exit does not flush stdio, hence the explicit flush before it.
    _exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, utils::ErrorBlock("first", {}, term::ProcessColor().Colored()) + "after\n");
}

}  // namespace
