/*
 * Builds the table of named profiles, where each entry can count, collect and write itself as
 * text. Contention and thread creation come from their stack records, both heap views from an
 * allocator dump, and tasks from the task registry together with the captured stacks of the
 * threads. Text is handed out through TextPieces: ready-made texts go out in one piece, while the
 * full tasks dump advances a TasksDump on each call. The heap views share one remembered stack
 * count, so that listing the profiles need not take a dump each time.
 */
#include <lumaris/prof/named.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <lumaris/prof/heap-dump.h>
#include <lumaris/prof/memory.h>
#include <lumaris/prof/stack-record.h>
#include <lumaris/prof/thread-stacks.h>
#include <lumaris/stack/stack.h>
#include <lumaris/strings/hex.h>
#include <lumaris/task/registry.h>

namespace prof {
namespace {

// Wall-clock time, for the time stamps in profiles; the age of the heap count uses the steady
// clock, which clock changes do not move.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Profile contentionProfile(Contention kind) {
  Profile p;
  p.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.periodType = {"contentions", "count"};
  p.period = 1;
  p.timeNanos = nowNanos();
  p.samples = contentionRecord(kind).samples(true);
  return p;
}

Profile threadCreationProfile() {
  Profile p;
  p.sampleTypes = {{"threadcreate", "count"}};
  p.periodType = {"threadcreate", "count"};
  p.period = 1;
  p.timeNanos = nowNanos();
  p.samples = threadCreationRecord().samples(false);
  return p;
}

// The heap views' count (their stacks) takes a dump of every sampled stack, milliseconds under
// load: the index shows the count of the latest dump while it is younger than kHeapCountAge.
constexpr std::chrono::seconds kHeapCountAge{10};
// The mutex guards the other three fields; count and at mean something only once known is true.
struct HeapCount {
  std::mutex mutex;
  bool known = false;
  std::size_t count = 0;
  std::chrono::steady_clock::time_point at;
};
// Never deleted, so a thread still running during exit can use it.
HeapCount& heapCountMemo() {
  static HeapCount* c = new HeapCount;
  return *c;
}

// Any successful dump renews the count, including one taken for a heap view. The lock is taken
// only after the dump, so readers of the count do not wait for it; a failed dump leaves the old
// count and its age.
error::Result<Profile> heapDump() {
  error::Result<Profile> p = HeapProfile();
  if (p) {
    HeapCount& c = heapCountMemo();
    std::lock_guard lock(c.mutex);
    c.known = true;
    c.count = p->samples.size();
    c.at = std::chrono::steady_clock::now();
  }
  return p;
}

// Without a sampling allocator the heap views are empty, and say why.
error::Result<Profile> heapView(const char* defaultType) {
  // This is a successful result, not a failure, and it has the same sample types as a real dump.
  if (!HeapProfilingAvailable()) {
    Profile p;
    p.sampleTypes = HeapSampleTypes();
    p.periodType = {"space", "bytes"};
    p.defaultSampleType = defaultType;
    p.timeNanos = nowNanos();
    p.comments.push_back("heap profiling is not available: the allocator keeps no samples");
    return p;
  }
  error::Result<Profile> p = heapDump();
  // Both heap views hold the same samples and differ only in which type is shown by default.
  if (p) p->defaultSampleType = defaultType;
  return p;
}

std::size_t heapCount() {
  if (!HeapProfilingAvailable()) return 0;
  {
    // The lock ends with this block because heapDump takes the same mutex, which is not recursive:
    // holding it would deadlock. Callers that find the count stale together may each take a dump.
    // A count 9 seconds old is returned as it is; at exactly 10 seconds a new dump is made.
    HeapCount& c = heapCountMemo();
    std::lock_guard lock(c.mutex);
    if (c.known && std::chrono::steady_clock::now() - c.at < kHeapCountAge) return c.count;
  }
  error::Result<Profile> p = heapDump();
  return p ? p->samples.size() : 0;
}

std::string textOf(error::Result<Profile> p, std::string_view name) {
  if (!p) return std::string(name) + " profile: could not be collected\n";
  return EncodeText(*p, name);
}

std::string chainText(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& stage : chain) {
    if (!out.empty()) out += " > ";
    out += stage;
  }
  return out;
}

// For example, 1234567 ns becomes "1.235ms".
std::string durationText(std::chrono::nanoseconds d) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3fms", static_cast<double>(d.count()) / 1e6);
  return text;
}

std::vector<task::Snapshot> tasksNow() {
  std::vector<task::Snapshot> out;
  task::ForEach([&](const task::Snapshot& t) { out.push_back(t); });
  // Sorting by id gives the same order whatever order the registry visits tasks in.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Profile tasksProfile() {
  Profile p;
  p.sampleTypes = {{"tasks", "count", true}, {"threads", "count", true}};
  p.periodType = {"tasks", "count"};
  p.period = 1;
  p.timeNanos = nowNanos();
  for (const task::Snapshot& t : tasksNow()) {
    Sample s;
    // Tasks and threads share one profile: a task adds {1, 0} and a thread {0, 1}, so each column
    // totals its own kind.
    s.values = {1, 0};
    // Where the task is, as the tools show a stack: its state inside the stages it is in, the
    // innermost first.
    s.places.emplace_back(task::StateName(t.state));
    // The chain runs from the outermost stage inwards, while stacks start at the leaf. A chain of
    // a, b in state s becomes the places s, b, a.
    s.places.insert(s.places.end(), t.chain.rbegin(), t.chain.rend());
    s.numLabels = {{"task", static_cast<std::int64_t>(t.id)},
                   {"worker", t.worker},
                   {"in_state_ns", t.inState.count()}};
    s.strLabels = {{"state", std::string(task::StateName(t.state))}, {"peer", t.peer}};
    // Without a method there is no request to describe, so both labels are left out.
    if (!t.method.empty()) {
      s.strLabels.emplace_back("method", t.method);
      s.strLabels.emplace_back("target", t.target);
    }
    if (!t.chain.empty()) s.strLabels.emplace_back("chain", chainText(t.chain));
    p.samples.push_back(std::move(s));
  }
  for (ThreadStack& t : CaptureThreadStacks()) {
    Sample s;
    s.stack = std::move(t.stack);
    s.values = {0, 1};
    s.numLabels = {{"tid", t.tid}};
    s.strLabels = {{"thread", t.name}};
    // The thread still counts in the total, and the label explains its missing stack.
    if (!t.captured) s.strLabels.emplace_back("stack", "not captured");
    p.samples.push_back(std::move(s));
  }
  return p;
}

// The frames of one stack as "function\n\tfile:line" lines, indented by one tab.
void appendStack(std::string& out, const std::vector<std::uintptr_t>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Frames after the first are return addresses, which point past their call. Going back one
    // byte lands inside the call, so the line shown is the caller's and not the one that follows.
    std::uintptr_t pc = i > 0 ? frames[i] - 1 : frames[i];
    std::vector<stack::Frame> symbolized = stack::Symbolize(pc);
    if (symbolized.empty()) {
      out += '\t';
      strings::AppendHexAddress(out, pc);
      out += "\n\t\t??\n";
      continue;
    }
    // One address can yield several frames when calls were inlined, and each gets its own pair of
    // lines.
    for (const stack::Frame& f : symbolized) {
      out += "\t" + (f.function.empty() ? std::string("??") : f.function) + "\n\t\t" +
             (f.file.empty() ? std::string("??") : f.file) + ":" + std::to_string(f.line) + "\n";
    }
  }
}

void appendTask(std::string& out, const task::Snapshot& t) {
  out += "\ntask " + std::to_string(t.id) + " on worker " + std::to_string(t.worker) + ", peer " +
         t.peer + ": " + std::string(task::StateName(t.state)) + " for " + durationText(t.inState) +
         "\n";
  if (!t.method.empty()) out += "\trequest: " + t.method + " " + t.target + "\n";
  if (!t.chain.empty()) out += "\tin: " + chainText(t.chain) + "\n";
}

// A text made whole, handed out as one piece.
TextPieces whole(std::string text) {
  // The first call moves the text out and leaves an empty string, so the second call returns the
  // empty piece that marks the end.
  return [text = std::move(text)]() mutable { return std::exchange(text, {}); };
}

// The full dump (level 2) grows with the targets of the requests in hand: made a piece at a time.
TextPieces tasksText(int debug) {
  // The dump is constructed here, so the thread stacks are those of the moment of asking, not of
  // the first piece. Copies of the returned function share the one dump and so its position.
  if (debug >= 2) return [dump = std::make_shared<TasksDump>()] { return dump->Next(); };
  stack::KeepDebugInfo keep;
  std::vector<task::Snapshot> tasks = tasksNow();
  std::vector<ThreadStack> threads = CaptureThreadStacks();
  std::string out = "tasks profile: total " + std::to_string(tasks.size()) + "\n";
  // Tasks alike in state, request and stages are one line with their number.
  std::map<std::string, int> groups;
  for (const task::Snapshot& t : tasks) {
    std::string line(task::StateName(t.state));
    if (!t.method.empty()) line += " " + t.method + " " + t.target;
    if (!t.chain.empty()) line += " [" + chainText(t.chain) + "]";
    ++groups[line];
  }
  std::vector<std::pair<std::string, int>> sorted(groups.begin(), groups.end());
  // The map yields lines in text order and the stable sort keeps that order among equal counts: a
  // 2, b 2, c 5 comes out as c, a, b.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second > b.second;
  });
  for (const auto& [line, n] : sorted) out += std::to_string(n) + " @ " + line + "\n";
  Profile stacks;
  stacks.sampleTypes = {{"threads", "count"}};
  // Thread names and ids are left out on purpose: EncodeText merges samples that agree in stack
  // and labels, so eight threads waiting in one place become one entry with the value 8.
  for (ThreadStack& t : threads) stacks.samples.push_back(Sample{std::move(t.stack), {1}, {}, {}});
  out += "\n" + EncodeText(stacks, "threads");
  return whole(std::move(out));
}

// A piece of the dump holds the tasks of about this many bytes of text.
constexpr std::size_t kDumpPiece = 64 << 10;

// Only "tasks" looks at the debug level; the other text functions ignore it.
std::vector<NamedProfile> makeProfiles() {
  std::vector<NamedProfile> all;
  all.push_back({"allocs",
                 "A sampling of all past memory allocations",
                 heapCount,
                 [] { return heapView("alloc_space"); },
                 [](int) { return whole(textOf(heapView("alloc_space"), "allocs")); }});
  all.push_back(
      {"block",
       "Stacks that led to waits of the program's own on synchronisation",
       [] { return contentionRecord(Contention::kBlock).size(); },
       [] { return contentionProfile(Contention::kBlock); },
       [](int) { return whole(EncodeText(contentionProfile(Contention::kBlock), "block")); }});
  all.push_back({"heap",
                 "A sampling of the memory allocations of live objects",
                 heapCount,
                 [] { return heapView("inuse_space"); },
                 [](int) { return whole(textOf(heapView("inuse_space"), "heap")); }});
  all.push_back(
      {"mutex",
       "Stacks of contended acquisitions of the program's own locks",
       [] { return contentionRecord(Contention::kMutex).size(); },
       [] { return contentionProfile(Contention::kMutex); },
       [](int) { return whole(EncodeText(contentionProfile(Contention::kMutex), "mutex")); }});
  all.push_back({"tasks",
                 "Every connection task with its state and request, and the stacks of all threads",
                 [] { return task::Count(); },
                 [] { return tasksProfile(); },
                 tasksText});
  all.push_back({"threadcreate",
                 "Stacks that led to the creation of operating system threads",
                 [] { return threadCreationRecord().size(); },
                 [] { return threadCreationProfile(); },
                 [](int) { return whole(EncodeText(threadCreationProfile(), "threadcreate")); }});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

}  // namespace

// Fixing last_ here bounds the dump: tasks started later have higher ids and are not listed, so it
// ends even while new ones keep arriving. The printed total is also from this moment and can
// exceed the number listed, as tasks may end before the text reaches them. The threads' part is
// symbolized and written in full now.
TasksDump::TasksDump() : total_(task::Count()), last_(task::LastId()) {
  stack::KeepDebugInfo keep;
  const std::vector<ThreadStack> threads = CaptureThreadStacks();
  threads_ = "\nthreads: total " + std::to_string(threads.size()) + "\n";
  for (const ThreadStack& t : threads) {
    threads_ += "\nthread " + std::to_string(t.tid) + " \"" + t.name + "\":\n";
    if (!t.captured) threads_ += "\t(the stack could not be captured)\n";
    appendStack(threads_, t.stack);
  }
}

// Pieces come in a fixed order: the header with the first tasks, further tasks, the threads' part,
// then an empty string. A call made after that returns an empty string again.
std::string TasksDump::Next() {
  std::string out;
  if (!begun_) {
    begun_ = true;
    out = "tasks profile: total " + std::to_string(total_) + "\n";
  }
  // The size test also keeps the budget below from wrapping around, since the subtraction is
  // unsigned. out may end above kDumpPiece, as the tasks of a batch are appended without another
  // check.
  while (after_ < last_ && out.size() < kDumpPiece) {
    const std::vector<task::Snapshot> tasks = task::SnapshotsAfter(after_, kDumpPiece - out.size());
    for (const task::Snapshot& t : tasks) {
      // Stopping here and resuming from the last id both rely on batches in ascending id order.
      if (t.id > last_) break;
      appendTask(out, t);
    }
    // A batch that ends before the newest listed task was cut by the budget: more follow.
    after_ = !tasks.empty() && tasks.back().id < last_ ? tasks.back().id : last_;
  }
  // The threads' part waits for a call that produced no task text. Exchanging it for an empty
  // string makes the following call return the end mark.
  if (out.empty()) out = std::exchange(threads_, {});
  return out;
}

// The table is never destroyed or changed, so pointers from FindNamedProfile stay valid for the
// life of the process.
const std::vector<NamedProfile>& NamedProfiles() {
  static const std::vector<NamedProfile>* all = new std::vector<NamedProfile>(makeProfiles());
  return *all;
}

// The name must match exactly, case included; an unknown one gives null, which callers must check.
const NamedProfile* FindNamedProfile(std::string_view name) {
  for (const NamedProfile& p : NamedProfiles())
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace prof
