#include <lumaris/prof/trace.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <lumaris/io/fd.h>
#include <lumaris/strings/json.h>
#include <lumaris/task/span.h>

namespace prof {

using Clock = std::chrono::steady_clock;

namespace {

struct Event {
  std::uint64_t task;
  Clock::time_point at;
  std::string_view name;  // span names live as long as the process
  pid_t tid;
  int worker;
  bool begin;
};

// One per thread that has recorded; appended to by that thread alone. busy is how the closing
// window knows the owner has finished an append it started while the window was open. A deque
// grows by blocks: a full window never holds twice its events while a buffer grows.
struct Buffer {
  std::atomic<bool> busy{false};
  std::deque<Event> events;
};

constexpr std::size_t kPiece = 64 << 10;

}  // namespace

// The recorded events of a closed window and how far their text has been written.
struct Trace::State {
  Clock::time_point start, end;
  // Each thread's events in the order it recorded them, which is time order; written out
  // merged, and let go of as they are written.
  std::vector<std::deque<Event>> threads;
  std::map<pid_t, std::string> threadNames;
  bool full = false;  // recording stopped at kMaxTraceEvents, at end

  enum class Step { kHead, kEvents, kUnclosed, kNames, kDone } step = Step::kHead;
  std::size_t next = 0;
  std::map<std::uint64_t, std::vector<Event>> openSpans;  // per task, outermost first
  std::map<std::uint64_t, Event> tracks;                  // task: its first event shown
  std::vector<Event> unclosed;
  std::vector<std::pair<std::uint64_t, Event>> names;

  // The earliest event not yet written, taken off its thread's list.
  bool take(Event& e) {
    std::deque<Event>* earliest = nullptr;
    for (std::deque<Event>& t : threads)
      if (!t.empty() && (earliest == nullptr || t.front().at < earliest->front().at)) earliest = &t;
    if (earliest == nullptr) return false;
    e = earliest->front();
    earliest->pop_front();
    return true;
  }
  std::string pid = std::to_string(getpid());
  bool first = true;

  void open(std::string& out) {
    if (!first) out += ',';
    first = false;
    out += '{';
  }

  std::string micros(Clock::time_point at) const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - start).count();
    if (ns < 0) ns = 0;
    char text[32];
    std::snprintf(text,
                  sizeof text,
                  "%lld.%03lld",
                  static_cast<long long>(ns / 1000),
                  static_cast<long long>(ns % 1000));
    return text;
  }

  // Each task is a track of its own (its stages nest; tasks that share a worker interleave).
  void span(std::string& out, const Event& e, bool begin, Clock::time_point at) {
    tracks.try_emplace(e.task, e);
    open(out);
    out += "\"name\":";
    strings::AppendJSONString(out, e.name);
    out += ",\"cat\":";
    out += e.name == "request" ? "\"request\"" : "\"stage\"";
    out += begin ? ",\"ph\":\"B\"" : ",\"ph\":\"E\"";
    out += ",\"ts\":" + micros(at) + ",\"pid\":" + pid + ",\"tid\":" + std::to_string(e.task) +
           ",\"args\":{\"task\":" + std::to_string(e.task) +
           ",\"worker\":" + std::to_string(e.worker) + ",\"thread\":" + std::to_string(e.tid) +
           "}}";
  }

  void head(std::string& out) {
    std::string process;
    io::ReadFile("/proc/self/comm", process);
    process = process.substr(0, process.find('\n'));
    if (process.empty()) process = "lumaris";
    out = "{\"traceEvents\":[";
    open(out);
    out +=
        "\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + pid + ",\"tid\":0,\"args\":{\"name\":";
    strings::AppendJSONString(out, process);
    out += "}}";
    if (full) {
      open(out);
      out += "\"name\":\"trace stopped: it holds the most events one trace keeps (" +
             std::to_string(kMaxTraceEvents) +
             ")\",\"cat\":\"trace\",\"ph\":\"i\",\"s\":\"g\",\"ts\":" + micros(end) +
             ",\"pid\":" + pid + ",\"tid\":0}";
    }
  }

  void event(std::string& out, const Event& e) {
    std::vector<Event>& stack = openSpans[e.task];
    if (e.begin) {
      stack.push_back(e);
      span(out, e, true, e.at);
      return;
    }
    // An end whose begin came before the window opened has nothing to close.
    if (stack.empty() || stack.back().name != e.name) return;
    stack.pop_back();
    span(out, e, false, e.at);
  }

  void name(std::string& out, std::uint64_t task, const Event& e) {
    std::string text = "task " + std::to_string(task) + " on worker " + std::to_string(e.worker);
    if (auto it = threadNames.find(e.tid); it != threadNames.end() && !it->second.empty())
      text += " (" + it->second + ")";
    open(out);
    out += "\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + pid +
           ",\"tid\":" + std::to_string(task) + ",\"args\":{\"name\":";
    strings::AppendJSONString(out, text);
    out += "}}";
  }

  std::string piece() {
    std::string out;
    while (out.size() < kPiece && step != Step::kDone) {
      switch (step) {
        case Step::kHead:
          head(out);
          step = Step::kEvents;
          break;
        case Step::kEvents:
          if (Event e; take(e)) {
            event(out, e);
            break;
          }
          // Spans still running when the window closed end with it, innermost first.
          for (auto& [task, stack] : openSpans)
            unclosed.insert(unclosed.end(), stack.rbegin(), stack.rend());
          openSpans.clear();
          next = 0;
          step = Step::kUnclosed;
          break;
        case Step::kUnclosed:
          if (next < unclosed.size()) {
            span(out, unclosed[next++], false, end);
            break;
          }
          names.assign(tracks.begin(), tracks.end());
          next = 0;
          step = Step::kNames;
          break;
        case Step::kNames:
          if (next < names.size()) {
            name(out, names[next].first, names[next].second);
            ++next;
            break;
          }
          out += "],\"displayTimeUnit\":\"ms\"}";
          step = Step::kDone;
          break;
        case Step::kDone: break;
      }
    }
    return out;
  }
};

Trace::Trace(std::unique_ptr<State> state) : state_(std::move(state)) {}
Trace::Trace(Trace&&) noexcept = default;
Trace& Trace::operator=(Trace&&) noexcept = default;
Trace::~Trace() = default;
std::string Trace::Next() { return state_->piece(); }

namespace {

class Tracer final : public task::SpanObserver {
 public:
  error::Result<> start() {
    std::lock_guard lock(control_);
    if (open_) return error::Failure{"tracing is already enabled"};
    open_ = true;
    start_ = Clock::now();
    recorded_.store(0);
    fullAt_.store(Clock::time_point::max().time_since_epoch().count());
    recording_.store(true);
    task::SetSpanObserver(this);
    return {};
  }

  Trace stop() {
    auto state = std::make_unique<Trace::State>();
    std::unique_lock lock(control_);
    if (!open_) {
      state->start = state->end = Clock::now();
      return Trace(std::move(state));
    }
    task::SetSpanObserver(nullptr);
    recording_.store(false);
    state->start = start_;
    state->end = Clock::now();
    const Clock::time_point fullAt{Clock::duration(fullAt_.load())};
    if (fullAt < state->end) {
      state->full = true;
      state->end = fullAt;
    }
    {
      std::lock_guard buffersLock(buffersMutex_);
      for (Buffer* b : buffers_) {
        // An append that saw the window open finishes before the buffer is read.
        while (b->busy.load()) std::this_thread::yield();
        if (!b->events.empty()) state->threads.push_back(std::exchange(b->events, {}));
      }
      state->threadNames = threadNames_;
    }
    open_ = false;
    lock.unlock();
    return Trace(std::move(state));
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
    b.busy.store(true);
    if (recording_.load()) {
      if (recorded_.fetch_add(1, std::memory_order_relaxed) < kMaxTraceEvents) {
        b.events.push_back(Event{task, at, name, threadId(), worker, begin});
      } else {
        // The first event that finds the window full marks when recording stopped.
        auto never = Clock::time_point::max().time_since_epoch().count();
        fullAt_.compare_exchange_strong(never, at.time_since_epoch().count());
      }
    }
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

  std::mutex control_;
  bool open_ = false;
  std::atomic<bool> recording_{false};
  std::atomic<std::size_t> recorded_{0};
  std::atomic<Clock::rep> fullAt_{0};  // when the window became full; max while it is not
  Clock::time_point start_;
  std::mutex buffersMutex_;
  std::vector<Buffer*> buffers_;
  std::vector<Buffer*> spare_;
  std::map<pid_t, std::string> threadNames_;
};

Tracer& tracer() {
  static Tracer* t = new Tracer;
  return *t;
}

}  // namespace

error::Result<> StartTrace() { return tracer().start(); }
Trace StopTrace() { return tracer().stop(); }

}  // namespace prof
