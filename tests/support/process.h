// Running the built binary as a user would: arguments, environment, working directory, user,
// and both output streams captured apart. Used by the end-to-end tests of every directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RunOptions {
  std::vector<std::string> args;  // after argument 0
  // The whole environment of the child; without it the child gets an empty environment
  // (so no variable of the test runner leaks in by accident).
  std::map<std::string, std::string> env;
  std::string cwd;                   // empty: the test's own working directory
  std::optional<uid_t> uid;          // run as this user (the test must be root)
  std::optional<std::string> argv0;  // empty optional: the binary's path; set: this text
  bool noArgv0 = false;              // start with an argument vector holding nothing at all
  std::string stdinData;             // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs binary to its end (killing it at the timeout) and returns what it printed.
RunResult Run(const std::string& binary, const RunOptions& options);

// A child that keeps running, for servers. A reader thread collects both output streams as they
// come, so a child that writes a lot never stalls on a full pipe.
class Process {
 public:
  Process(const std::string& binary, const RunOptions& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills the child (by its PID) if it still runs

  pid_t Pid() const { return pid_; }
  // Waits until standard error holds text (or the child ends, or the timeout passes);
  // returns whether it does.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits up to timeout for standard error to hold at least n lines.
  bool WaitForStderrLines(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything read from standard error (and standard output) so far.
  std::string Stderr();
  std::string Stdout();
  // Waits for the child to end by itself; returns its status as RunResult does, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends sig and waits for the end; returns the status.
  int Kill(int sig = 9);

 private:
  // Waits until done() holds, the streams have ended, or the deadline passes.
  template <class Done>
  bool waitUntil(Done done, std::chrono::milliseconds timeout);
  void readLoop();
  pid_t pid_ = -1;
  int status_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  bool ended_ = false;  // both streams reached their end
  std::string out_;
  std::string err_;
  std::thread reader_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lumaris");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port that was free on every local address a moment ago, outside the range the kernel
// hands out by itself.
int FreePort();

// The environment of a clean run: PATH only, plus the given variables.
std::map<std::string, std::string> CleanEnv(std::map<std::string, std::string> extra = {});

}  // namespace testsupport
