#include <lumaris/prof/trace.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include <lumaris/task/span.h>
#include "tests/support/process.h"

namespace prof {
namespace {

// Parses the trace with a real JSON reader and lists its events, one "ph name tid task ts" line
// each (metadata: "M name tid - args.name").
constexpr const char* kLister = R"(
import json, sys
d = json.load(sys.stdin)
assert set(d) == {"traceEvents", "displayTimeUnit"} and d["displayTimeUnit"] == "ms"
for e in d["traceEvents"]:
    assert isinstance(e["pid"], int) and isinstance(e["tid"], int)
    if e["ph"] == "M":
        print("M", e["name"], e["tid"], "-", e["args"]["name"].replace(" ", "_"))
    elif e["ph"] == "i":
        assert e["cat"] == "trace" and e["s"] == "g"
        print("i", e["name"].replace(" ", "_"), e["tid"], "-", e["ts"])
    else:
        assert e["cat"] in ("request", "stage")
        print(e["ph"], e["name"].replace(" ", "_"), e["tid"], e["args"]["task"], e["ts"])
)";

struct Listed {
  std::string phase, name, task, extra;
  long tid = 0;
};

std::vector<Listed> list(const std::string& json) {
  testsupport::RunOptions options;
  options.args = {"-c", kLister};
  options.env = testsupport::CleanEnv();
  options.stdinData = json;
  testsupport::RunResult r = testsupport::Run("/usr/bin/python3", options);
  EXPECT_EQ(r.status, 0) << r.err << "\n" << json;
  std::vector<Listed> out;
  std::istringstream lines(r.out);
  Listed l;
  while (lines >> l.phase >> l.name >> l.tid >> l.task >> l.extra) out.push_back(l);
  return out;
}

// The whole text of a trace, and the size of its largest piece.
std::string text(Trace trace, std::size_t* largest = nullptr) {
  std::string all;
  for (std::string piece = trace.Next(); !piece.empty(); piece = trace.Next()) {
    if (largest != nullptr) *largest = std::max(*largest, piece.size());
    all += piece;
  }
  return all;
}

task::SpanObserver* installed() {
  task::SpanObserver* o = task::SetSpanObserver(nullptr);
  task::SetSpanObserver(o);
  return o;
}

TEST(Trace, RecordsNestedSpansPerTask) {
  ASSERT_TRUE(StartTrace());
  EXPECT_EQ(StartTrace().error().message, "tracing is already enabled");
  task::SpanObserver* o = installed();
  ASSERT_NE(o, nullptr);

  // Two tasks interleaved on one worker, as coroutines run; a third on another worker.
  std::thread worker0([o] {
    o->End("log", 9, 0);  // began before the window opened: nothing to close
    o->Begin("request", 1, 0);
    o->Begin("identity", 1, 0);
    o->Begin("request", 4, 0);
    o->End("identity", 1, 0);
    o->Begin("handler \"x\"", 4, 0);
    o->End("handler \"x\"", 4, 0);
    o->End("request", 1, 0);
    o->End("request", 4, 0);
  });
  worker0.join();
  std::thread worker1([o] {
    o->Begin("request", 2, 1);
    o->Begin("handler", 2, 1);  // still running when the window closes
  });
  worker1.join();

  std::vector<Listed> events = list(text(StopTrace()));
  EXPECT_EQ(task::SetSpanObserver(nullptr), nullptr);

  std::map<long, std::vector<std::string>> open;
  std::map<long, double> lastTs;
  std::map<long, std::string> names;
  std::vector<std::string> seen;
  bool process = false;
  for (const Listed& e : events) {
    if (e.phase == "M") {
      if (e.name == "process_name") process = true;
      if (e.name == "thread_name") names[e.tid] = e.extra;
      continue;
    }
    EXPECT_EQ(e.task, std::to_string(e.tid));  // each task is a track of its own
    double ts = std::stod(e.extra);
    EXPECT_GE(ts, lastTs[e.tid]);
    lastTs[e.tid] = ts;
    seen.push_back(e.phase + " " + e.name + " " + e.task);
    std::vector<std::string>& stack = open[e.tid];
    if (e.phase == "B") {
      stack.push_back(e.name);
    } else {
      ASSERT_EQ(e.phase, "E");
      ASSERT_FALSE(stack.empty()) << "end without begin: " << e.name;
      EXPECT_EQ(stack.back(), e.name);
      stack.pop_back();
    }
  }
  for (const auto& [tid, stack] : open) EXPECT_TRUE(stack.empty()) << "task " << tid;
  EXPECT_TRUE(process);
  EXPECT_EQ(names[1].rfind("task_1_on_worker_0", 0), 0u) << names[1];
  EXPECT_EQ(names[2].rfind("task_2_on_worker_1", 0), 0u) << names[2];
  EXPECT_EQ(names.count(9), 0u);
  std::vector<std::string> want = {
      "B request 1",
      "B identity 1",
      "B request 4",
      "E identity 1",
      "B handler_\"x\" 4",
      "E handler_\"x\" 4",
      "E request 1",
      "E request 4",
      "B request 2",
      "B handler 2",
      "E handler 2",
      "E request 2",
  };
  EXPECT_EQ(seen, want);

  // The window can be opened again; an empty one is still a valid trace.
  ASSERT_TRUE(StartTrace());
  EXPECT_EQ(list(text(StopTrace())).size(), 1u);  // just the process name
}

// A window of a loaded service stops recording at its bound, says so, and closes what was open
// then; its text comes in pieces of bounded size.
TEST(Trace, StopsRecordingAtItsBoundAndSaysSo) {
  ASSERT_TRUE(StartTrace());
  task::SpanObserver* o = installed();
  std::thread worker([o] {
    o->Begin("request", 1, 0);
    for (std::size_t i = 0; i < kMaxTraceEvents; ++i) {
      o->Begin("stage", 2, 0);
      o->End("stage", 2, 0);
    }
    o->End("request", 1, 0);  // past the bound: not recorded
  });
  worker.join();
  std::size_t largest = 0;
  std::vector<Listed> events = list(text(StopTrace(), &largest));
  EXPECT_LT(largest, 80u << 10);

  std::size_t spans = 0;
  std::vector<Listed> notes;
  for (const Listed& e : events) {
    if (e.phase == "B" || e.phase == "E") ++spans;
    if (e.phase == "i") notes.push_back(e);
  }
  // The request's begin and then stages up to the bound, one of them begun only; the two spans
  // left open end at the bound.
  EXPECT_EQ(spans, kMaxTraceEvents + 2);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].name.find("trace_stopped"), std::string::npos) << notes[0].name;
  bool requestClosedAtBound = false;
  for (const Listed& e : events)
    if (e.phase == "E" && e.name == "request")
      requestClosedAtBound = std::stod(e.extra) <= std::stod(notes[0].extra);
  EXPECT_TRUE(requestClosedAtBound);
}

// Thread names are any bytes the system holds: one that is not UTF-8 still gives valid JSON.
TEST(Trace, NameThatIsNotUtf8StaysValidJSON) {
  ASSERT_TRUE(StartTrace());
  task::SpanObserver* o = installed();
  std::thread worker([o] {
    pthread_setname_np(pthread_self(), "w\xff");
    o->Begin("request", 5, 0);
    o->End("request", 5, 0);
  });
  worker.join();
  std::string name;
  for (const Listed& e : list(text(StopTrace())))
    if (e.phase == "M" && e.tid == 5) name = e.extra;
  EXPECT_EQ(name, "task_5_on_worker_0_(w\xef\xbf\xbd)");
}

}  // namespace
}  // namespace prof
