// The help text wraps to the terminal on standard input: the binary runs under a
// pseudo-terminal of a chosen size.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/flags/program-texts.h"

namespace {

using flagstest::serveHelp;
using flagstest::topHelp;

// status is the exit code, or 128 plus the signal number if the child was killed. It stays -1 when
// no child could be started.
struct TerminalRun {
  int status = -1;
  std::string output;  // standard output and standard error, as the terminal shows them
};

// Starts the binary with a new pseudo-terminal as its standard input, output and error, and
// collects what it prints until it closes the terminal.
TerminalRun runInTerminal(unsigned short columns, const std::vector<std::string>& args) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = columns;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return {};
  if (pid == 0) {
    // Bytes as written: no newline translation by the terminal.
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) == 0) {
      // With output processing left on, each "\n" would arrive as "\r\n" and no expected text
      // would match. The setting belongs to the terminal, so it survives execve.
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    // store owns the characters and argv only points at them, so it must be complete first:
    // growing it later could move the strings and leave the pointers dangling.
    std::vector<std::string> store{"lumaris"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    // Replaces the whole environment, so variables of the shell running the tests cannot alter the
    // output.
    char* envp[] = {path, nullptr};
    execve(LUMARIS_BINARY, argv.data(), envp);
    // Reached only if execve fails. _exit skips the exit handlers and buffers copied from the test
    // process.
    _exit(127);
  }
  TerminalRun r;
  char buf[4096];
  for (;;) {
    // Reading comes before waitpid, because a child blocked on a full terminal buffer would never
    // exit.
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return r;
}

// Continuation lines start under the description: "  -l, --config= " is 16 characters wide, and
// the help of a command uses 18.
const std::string kPad16(16, ' ');
const std::string kPad18(18, ' ');
const std::string kConfig16 = "  -l, --config= Path to the configuration file\n";
const std::string kHelp16 = "  -h, --help    Show this help message\n";
const std::string kConfig18 = "  -l, --config=   Path to the configuration file\n";
const std::string kHelp18 = "  -h, --help      Show this help message\n";

// The sizes sit on the wrapping limits. "Path to the configuration file" has 30 characters, so it
// fits in 46 columns behind 16 and in 48 behind 18, but not in 45 or 47. Zero columns wraps like
// 80, and 10 wraps like 26, so the description is not squeezed further. At 40 columns 22 remain,
// which "Show this help message" fills exactly.
TEST(HelpInTerminal, WrapsToTheColumnsOfStandardInput) {
  struct {
    unsigned short columns;
    std::vector<std::string> args;
    std::string help;
  } cases[] = {
      {80, {"-h"}, topHelp(kConfig16, kHelp16)},
      {0, {"-h"}, topHelp(kConfig16, kHelp16)},
      {46, {"-h"}, topHelp(kConfig16, kHelp16)},
      {45,
       {"-h"},
       topHelp("  -l, --config= Path to the configuration\n" + kPad16 + "file\n", kHelp16)},
      {26,
       {"-h"},
       topHelp("  -l, --config= Path to\n" + kPad16 + "the\n" + kPad16 + "configuration\n" +
                   kPad16 + "file\n",
               "  -h, --help    Show this\n" + kPad16 + "help\n" + kPad16 + "message\n")},
      {10,
       {"-h"},
       topHelp("  -l, --config= Path to\n" + kPad16 + "the\n" + kPad16 + "configuration\n" +
                   kPad16 + "file\n",
               "  -h, --help    Show this\n" + kPad16 + "help\n" + kPad16 + "message\n")},
      {48, {"serve", "-h"}, serveHelp(kConfig18, kHelp18)},
      {47,
       {"serve", "-h"},
       serveHelp("  -l, --config=   Path to the configuration\n" + kPad18 + "file\n", kHelp18)},
      {40,
       {"version", "-h"},
       "Usage:\n  lumaris [OPTIONS] version\n\nApplication Options:\n  -l, --config=   Path to the\n" +
           kPad18 + "configuration file\n\nHelp Options:\n" + kHelp18 + "\n"},
  };
  for (const auto& c : cases) {
    auto r = runInTerminal(c.columns, c.args);
    EXPECT_EQ(r.status, 1) << c.columns;
    EXPECT_EQ(r.output, c.help) << c.columns << " columns";
  }
}

}  // namespace
