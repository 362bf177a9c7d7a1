/*
 * Starts a child with its three standard streams on pipes, collects its output and turns its end
 * into one status number. Run does all this in the calling thread, while Process leaves the
 * reading to a thread that appends to shared strings under a mutex and wakes the waiting methods.
 * Both feed the whole standard input first and close it, then read through the same poll helper.
 * The rest are small helpers for files, scratch directories, ports and environments.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <lumaris/io/fd.h>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: a child ended by SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

struct Spawned {
  pid_t pid;
  int in, out, err;
};

Spawned spawn(const std::string& binary, const RunOptions& o) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end would
  // hold back the end of the stream its reader waits for.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  std::vector<std::string> argStore;
  if (!o.noArgv0) argStore.push_back(o.argv0 ? *o.argv0 : binary);
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStore is complete, since a growing vector may move its
  // strings. Everything is built before fork, so the child need not allocate memory between fork
  // and execve.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : o.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // The copies dup2 makes do not carry close-on-exec, so 0, 1 and 2 survive execve while the
    // original pipe ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    // The group has to change first: after setuid gives up root, setgid would be refused. The
    // uid's number serves as the group too.
    if (o.uid && (setgid(*o.uid) != 0 || setuid(*o.uid) != 0)) _exit(126);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The caller sees status 127 for that, and 126 when the
    // directory or user could not be set.
    _exit(127);
  }
  // The parent must drop the child's ends, or its own copies of the write ends would keep the
  // output streams from ever reaching their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// Reads whatever is ready on the two descriptors; closes and marks -1 the ones at their end.
void readReady(int& outFd, int& errFd, std::string& out, std::string& err, int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
  if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
  if (n == 0) return;
  if (poll(fds, n, timeoutMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    // A hang-up counts as ready too, because only a read that returns 0 shows that the stream has
    // ended.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    // fds[0] may be standard error once standard output is closed, so the descriptor, not the
    // index, tells the stream.
    bool isOut = fds[i].fd == outFd;
    if (got > 0) {
      (isOut ? out : err).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      (isOut ? outFd : errFd) = -1;
    }
  }
}

}  // namespace

RunResult Run(const std::string& binary, const RunOptions& options) {
  Spawned s = spawn(binary, options);
  signal(SIGPIPE, SIG_IGN);
  io::WriteAll(s.in, options.stdinData);  // a child that stops reading ends the write
  close(s.in);
  RunResult r;
  auto deadline = Clock::now() + options.timeout;
  // Runs until both streams end. Each pass waits at most 50 ms, so a silent child still meets the
  // deadline check.
  while (s.out >= 0 || s.err >= 0) {
    if (Clock::now() >= deadline) {
      r.timedOut = true;
      kill(s.pid, SIGKILL);
      break;
    }
    readReady(s.out, s.err, r.out, r.err, 50);
  }
  if (s.out >= 0) close(s.out);
  if (s.err >= 0) close(s.err);
  int raw = 0;
  while (waitpid(s.pid, &raw, 0) < 0 && errno == EINTR) {
  }
  r.status = decodeStatus(raw);
  return r;
}

Process::Process(const std::string& binary, const RunOptions& options) {
  Spawned s = spawn(binary, options);
  signal(SIGPIPE, SIG_IGN);
  io::WriteAll(s.in, options.stdinData);  // a child that stops reading ends the write
  close(s.in);
  pid_ = s.pid;
  outFd_ = s.out;
  errFd_ = s.err;
  // Started last, because the thread uses outFd_ and errFd_ at once and is from then on the one
  // that changes them.
  reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() {
  // A negative status_ means the child has not been reaped, even if an earlier Wait timed out. The
  // kill comes before the join because the reader runs until both streams end.
  if (pid_ > 0 && status_ < 0) Kill(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

void Process::readLoop() {
  // Data is gathered in locals so that the mutex is not held while poll waits; callers can read
  // the output meanwhile.
  std::string out, err;
  while (outFd_ >= 0 || errFd_ >= 0) {
    readReady(outFd_, errFd_, out, err, 50);
    if (out.empty() && err.empty() && (outFd_ >= 0 || errFd_ >= 0)) continue;
    std::lock_guard lock(mu_);
    out_ += out;
    err_ += err;
    out.clear();
    err.clear();
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

template <class Done>
bool Process::waitUntil(Done done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // done runs with mu_ held, so it must not call Stderr or Stdout, which lock it again. The second
  // done() tells success from a wait that stopped because the streams ended.
  return changed_.wait_for(lock, timeout, [&] { return done() || ended_; }) && done();
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return err_.find(text) != std::string::npos; }, timeout);
}

bool Process::WaitForStderrLines(std::size_t n, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        std::size_t c = 0;
        for (char ch : err_) c += ch == '\n';
        return c >= n;
      },
      timeout);
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so its status is kept and later calls return it.
  if (status_ >= 0) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // Let the reader collect what the child wrote before it ended.
      waitUntil([] { return false; }, std::chrono::seconds(5));
      status_ = decodeStatus(raw);
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Process::Kill(int sig) {
  // After the reaping the system may give the PID to another process, so no signal is sent then.
  if (status_ >= 0) return status_;
  kill(pid_, sig);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // This condition never holds, so the wait lasts until the reader has seen both streams end, or
  // five seconds if another process still holds them open.
  waitUntil([] { return false; }, std::chrono::seconds(5));
  status_ = decodeStatus(raw);
  return status_;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without a filesystem exception, which must not leave a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  // Below the kernel's range for ports it picks itself, so that no client connection of a test
  // running beside this one takes the port before the server binds it; random, so that tests
  // running at once rarely pick the same one.
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = range(pick);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("FreePort: " + std::string(std::strerror(errno)));
    int off = 0;
    // With IPV6_V6ONLY off, the one bind covers IPv4 as well, so a port in use on either fails the
    // test.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The port is not reserved after this, so the caller should bind it soon.
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("FreePort: no free port found");
}

std::map<std::string, std::string> CleanEnv(std::map<std::string, std::string> extra) {
  // emplace leaves an existing key alone, so a PATH given in extra wins.
  extra.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  return extra;
}

}  // namespace testsupport
