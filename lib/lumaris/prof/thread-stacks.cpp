#include <lumaris/prof/thread-stacks.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <lumaris/io/fd.h>
#include <lumaris/stack/stack.h>

namespace prof {
namespace {

enum State : int { kIdle, kRequested, kWriting, kDone };

// The one request in flight; the collector and the signal handler hand it over through state.
struct Slot {
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> target{0};
  std::uintptr_t frames[256];
  std::size_t count = 0;
};
Slot slot;

pid_t currentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::uintptr_t interruptedPc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void onSignal(int, siginfo_t*, void* context) {
  int savedErrno = errno;
  int expected = kRequested;
  if (slot.target.load() == currentThread() &&
      slot.state.compare_exchange_strong(expected, kWriting)) {
    std::size_t n = stack::Capture(std::span(slot.frames), 0);
    // The walk starts inside this handler; the thread's own stack begins at the interrupted
    // instruction, which the walk reports one byte further on.
    std::uintptr_t pc = interruptedPc(context);
    std::size_t from = n;
    for (std::size_t i = 0; i < n && i < 8; ++i)
      if (slot.frames[i] == pc + 1) from = i;
    if (from < n) {
      std::copy(slot.frames + from, slot.frames + n, slot.frames);
      n -= from;
      slot.frames[0] = pc;
    } else {
      slot.frames[0] = pc;
      n = pc != 0 ? 1 : 0;
    }
    slot.count = n;
    slot.state.store(kDone);
  }
  errno = savedErrno;
}

// A real-time signal kept for this purpose; claimed only while nobody else handles it.
int claimSignal() {
  static const int signal = [] {
    int sig = SIGRTMIN + 6;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)
      return -1;
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) return -1;
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0 ? sig : -1;
  }();
  return signal;
}

std::string threadName(pid_t tid) {
  std::string name;
  io::ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm", name);
  return name.substr(0, name.find('\n'));
}

// Whether thread tid has signal blocked, so that it cannot answer it; such threads exist for
// good (the allocator's background threads block every signal), and waiting for them is waiting
// for nothing.
bool blocks(pid_t tid, int signal) {
  std::string status;
  io::ReadFile("/proc/self/task/" + std::to_string(tid) + "/status", status);
  const std::size_t at = status.find("\nSigBlk:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 9, nullptr, 16);
  return signal <= 64 && ((mask >> (signal - 1)) & 1) != 0;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) out.push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

bool waitFor(int wanted, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (slot.state.load() != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Asks thread tid for its stack; false when it does not answer in time.
bool captureOther(pid_t tid, int signal, ThreadStack& out) {
  slot.target.store(tid);
  slot.state.store(kRequested);
  if (syscall(SYS_tgkill, getpid(), tid, signal) != 0) {
    slot.state.store(kIdle);
    return false;
  }
  if (!waitFor(kDone, std::chrono::milliseconds(200))) {
    int expected = kRequested;
    if (slot.state.compare_exchange_strong(expected, kIdle)) return false;
    // The handler has begun: it never blocks, so it finishes.
    while (!waitFor(kDone, std::chrono::milliseconds(200))) {
    }
  }
  out.stack.assign(slot.frames, slot.frames + slot.count);
  slot.state.store(kIdle);
  return true;
}

}  // namespace

std::vector<ThreadStack> CaptureThreadStacks() {
  static std::mutex one;
  std::lock_guard lock(one);
  int signal = claimSignal();
  const pid_t self = currentThread();
  std::vector<ThreadStack> out;
  for (pid_t tid : threadIds()) {
    if (tid == self) continue;
    ThreadStack t;
    t.tid = tid;
    t.name = threadName(tid);
    if (signal > 0 && !blocks(tid, signal)) t.captured = captureOther(tid, signal, t);
    // A thread that ended meanwhile is no longer part of the process.
    if (!t.captured && t.name.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace prof
