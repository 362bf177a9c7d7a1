#include <lumaris/prof/cpu.h>

#include <gperftools/profiler.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include <lumaris/prof/cpu-file.h>
#include <lumaris/prof/temp-file.h>

namespace prof {
namespace {

std::atomic<bool> busy{false};

struct Window {
  std::mutex mutex;
  std::optional<TempFile> file;
  std::int64_t startNanos = 0;
  std::chrono::steady_clock::time_point start;
};
Window& window() {
  static Window* w = new Window;
  return *w;
}

// A stdio stream that takes every byte and keeps none.
FILE* discardingStream() {
  static FILE* stream = fopencookie(nullptr,
                                    "w",
                                    cookie_io_functions_t{nullptr,
                                                          [](void*, const char*, std::size_t size) {
                                                            return static_cast<ssize_t>(size);
                                                          },
                                                          nullptr,
                                                          nullptr});
  return stream;
}

// The sampler prints its counters on stdio's stderr as it stops, and the service's standard
// error carries its own log only. The stdio stream (not the descriptor, which the log writes to
// directly) points away for this one call; nothing else of the process prints through it.
void stopSampler() {
  FILE* const saved = stderr;
  if (FILE* sink = discardingStream()) stderr = sink;
  ProfilerStop();
  stderr = saved;
}

Profile emptyCpuProfile() {
  Profile p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = {"cpu", "nanoseconds"};
  return p;
}

}  // namespace

error::Result<> StartCpuProfile(int hz) {
  if (hz <= 0) return error::Failure{"invalid sampling rate"};
  if (busy.exchange(true)) return error::Failure{"cpu profiling already in use"};
  Window& w = window();
  std::lock_guard lock(w.mutex);
  error::Result<TempFile> file = TempFile::Make();
  if (!file) {
    busy = false;
    return file.error();
  }
  w.file = std::move(*file);
  if (ProfilerStart(w.file->path().c_str()) == 0) {
    w.file.reset();
    busy = false;
    return error::Failure{"the sampler could not start"};
  }
  w.startNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  w.start = std::chrono::steady_clock::now();
  return {};
}

Profile StopCpuProfile() {
  Window& w = window();
  std::lock_guard lock(w.mutex);
  if (!w.file) return emptyCpuProfile();
  stopSampler();
  Profile p = emptyCpuProfile();
  error::Result<std::string> data = w.file->contents();
  if (!data) {
    p.comments.push_back("the samples could not be read back");
  } else if (error::Result<Profile> parsed = ParseCpuProfile(*data)) {
    p = std::move(*parsed);
  } else {
    p.comments.push_back(parsed.error().message);
  }
  p.timeNanos = w.startNanos;
  p.durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - w.start)
                        .count();
  w.file.reset();
  busy = false;
  return p;
}

}  // namespace prof
