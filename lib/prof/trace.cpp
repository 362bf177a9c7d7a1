/*
 * Records begin and end events of request spans while a window is open, and renders them as Trace
 * Event Format JSON when it closes. The one Tracer installs itself as lib/http's span observer,
 * and each recording thread appends to a buffer of its own. Closing removes the observer, clears
 * recording_, waits for appends in progress, then gathers the buffers and sorts the events by
 * time.
 */
#include "lib/prof/trace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/http/observe.h"

namespace prof {
namespace {

using Clock = std::chrono::steady_clock;

struct Event {
  bool begin;
  std::uint64_t task;
  int worker;
  pid_t tid;
  Clock::time_point at;
  std::string name;
};

// One per thread that has recorded; appended to by that thread alone. busy is how the closing
// window knows the owner has finished an append it started while the window was open.
struct Buffer {
  std::atomic<bool> busy{false};
  std::vector<Event> events;
};

class Tracer final : public http::SpanObserver {
 public:
  std::string start() {
    std::lock_guard lock(control_);
    if (open_) return "tracing is already enabled";
    open_ = true;
    // start_ is set before recording_ turns true and the observer goes in last, so the first event
    // it delivers finds both ready.
    start_ = Clock::now();
    recording_.store(true);
    http::SetSpanObserver(this);
    return "";
  }

  std::string stop() {
    std::unique_lock lock(control_);
    if (!open_) return emptyTrace();
    http::SetSpanObserver(nullptr);
    recording_.store(false);
    // Read after recording_ is false: a kept event took its time before it saw true, so none is
    // later than end.
    Clock::time_point end = Clock::now();
    std::vector<Event> events;
    {
      std::lock_guard buffersLock(buffersMutex_);
      for (Buffer* b : buffers_) {
        // An append that saw the window open finishes before the buffer is read.
        while (b->busy.load()) std::this_thread::yield();
        std::move(b->events.begin(), b->events.end(), std::back_inserter(events));
        b->events.clear();
      }
    }
    open_ = false;
    lock.unlock();
    return render(std::move(events), end);
  }

  void Begin(std::string_view name, std::uint64_t task, int worker) override {
    record(true, name, task, worker);
  }
  void End(std::string_view name, std::uint64_t task, int worker) override {
    record(false, name, task, worker);
  }

 private:
  void record(bool begin, std::string_view name, std::uint64_t task, int worker) {
    Clock::time_point at = Clock::now();
    Buffer& b = threadBuffer();
    // busy goes up before recording_ is read, while stop clears recording_ before it reads busy.
    // With the default sequentially consistent order, either this thread sees the window closed or
    // stop sees busy and waits; swapping either pair would let stop read events during a
    // push_back.
    b.busy.store(true);
    if (recording_.load())
      b.events.push_back(Event{begin, task, worker, threadId(), at, std::string(name)});
    b.busy.store(false);
  }

  static pid_t threadId() {
    static thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
  }

  Buffer& threadBuffer() {
    // Buffers outlive their threads (a late reader may still look at one); a thread that ends
    // hands its buffer on to the next new thread.
    struct Holder {
      Tracer* tracer;
      Buffer* buffer;
      // A buffer handed back stays in buffers_ with its events, so stop still collects what an
      // ended thread recorded.
      ~Holder() {
        std::lock_guard lock(tracer->buffersMutex_);
        tracer->spare_.push_back(buffer);
      }
    };
    static thread_local Holder holder{this, acquireBuffer()};
    return *holder.buffer;
  }

  Buffer* acquireBuffer() {
    std::lock_guard lock(buffersMutex_);
    // The name is taken once, at the thread's first event, so a later rename does not show.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threadNames_[threadId()] = name;
    if (!spare_.empty()) {
      Buffer* b = spare_.back();
      spare_.pop_back();
      return b;
    }
    buffers_.push_back(new Buffer);
    return buffers_.back();
  }

  std::string emptyTrace() const { return "{\"traceEvents\":[],\"displayTimeUnit\":\"ms\"}"; }

  static void appendEscaped(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }

  std::string micros(Clock::time_point at) const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - start_).count();
    // An event can be stamped just before start_ and still see recording_ true; it is shown at 0.
    if (ns < 0) ns = 0;
    char text[32];
    // Whole microseconds and a three-digit rest: 1234567 ns gives 1234.567, and 5 ns gives 0.005.
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000),
                  static_cast<long long>(ns % 1000));
    return text;
  }

  // Each task is a track of its own (its stages nest; tasks that share a worker interleave).
  std::string render(std::vector<Event> events, Clock::time_point end) {
    // Stable, so events of one thread with equal times keep the order they were recorded in, and a
    // begin stays ahead of its end.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    const long long pid = getpid();
    std::string out = "{\"traceEvents\":[";
    bool first = true;
    auto open = [&] {
      if (!first) out += ',';
      first = false;
      out += '{';
    };
    std::string process;
    std::ifstream comm("/proc/self/comm");
    if (!std::getline(comm, process) || process.empty()) process = "lumaris";
    open();
    out += "\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
           ",\"tid\":0,\"args\":{\"name\":";
    appendEscaped(out, process);
    out += "}}";

    std::map<std::uint64_t, const Event*> tracks;  // task: its first event shown
    // The tid written is the task number, which gives each task its track; the real thread id goes
    // into args.
    auto span = [&](const Event& e, bool begin, Clock::time_point at) {
      tracks.try_emplace(e.task, &e);
      open();
      out += "\"name\":";
      appendEscaped(out, e.name);
      out += ",\"cat\":";
      out += e.name == "request" ? "\"request\"" : "\"stage\"";
      out += begin ? ",\"ph\":\"B\"" : ",\"ph\":\"E\"";
      out += ",\"ts\":" + micros(at) + ",\"pid\":" + std::to_string(pid) +
             ",\"tid\":" + std::to_string(e.task) + ",\"args\":{\"task\":" +
             std::to_string(e.task) + ",\"worker\":" + std::to_string(e.worker) +
             ",\"thread\":" + std::to_string(e.tid) + "}}";
    };

    // Per task, the begins not yet ended, innermost last. An end is written only when its name
    // equals the innermost one: after begins of request and parse, an end of request is dropped,
    // and both close at end, parse first.
    std::map<std::uint64_t, std::vector<const Event*>> openSpans;
    for (const Event& e : events) {
      std::vector<const Event*>& stack = openSpans[e.task];
      if (e.begin) {
        stack.push_back(&e);
        span(e, true, e.at);
        continue;
      }
      // An end whose begin came before the window opened has nothing to close.
      if (stack.empty() || stack.back()->name != e.name) continue;
      stack.pop_back();
      span(e, false, e.at);
    }
    // Spans still running when the window closed end with it.
    for (auto& [task, stack] : openSpans)
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) span(**it, false, end);

    // A thread recording its first event may be adding to threadNames_ meanwhile.
    std::lock_guard lock(buffersMutex_);
    for (const auto& [task, e] : tracks) {
      std::string name = "task " + std::to_string(task) + " on worker " + std::to_string(e->worker);
      if (auto it = threadNames_.find(e->tid); it != threadNames_.end() && !it->second.empty())
        name += " (" + it->second + ")";
      open();
      out += "\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
             ",\"tid\":" + std::to_string(task) + ",\"args\":{\"name\":";
      appendEscaped(out, name);
      out += "}}";
    }
    out += "],\"displayTimeUnit\":\"ms\"}";
    return out;
  }

  std::mutex control_;
  bool open_ = false;
  std::atomic<bool> recording_{false};
  Clock::time_point start_;
  // Guards the three containers below, but not the events inside the buffers; busy covers those.
  // buffers_ holds every buffer ever made, spare_ those now without a thread.
  std::mutex buffersMutex_;
  std::vector<Buffer*> buffers_;
  std::vector<Buffer*> spare_;
  std::map<pid_t, std::string> threadNames_;
};

// Never destroyed, because a thread that ends during process exit still locks its mutex in
// ~Holder.
Tracer& tracer() {
  static Tracer* t = new Tracer;
  return *t;
}

}  // namespace

std::string StartTrace() { return tracer().start(); }
std::string StopTrace() { return tracer().stop(); }

}  // namespace prof
