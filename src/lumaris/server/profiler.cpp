#include <lumaris/server/profiler.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <lumaris/error/result.h>
#include <lumaris/http/router.h>
#include <lumaris/http/stages.h>
#include <lumaris/prof/cpu.h>
#include <lumaris/prof/memory.h>
#include <lumaris/prof/named.h>
#include <lumaris/prof/profile.h>
#include <lumaris/prof/trace.h>
#include <lumaris/server/profiler-index.h>
#include <lumaris/server/profiler-params.h>
#include <lumaris/server/profiler-redirect.h>
#include <lumaris/server/profiler-symbol.h>
#include <lumaris/server/profiler-thread.h>
#include <lumaris/server/profiler-vars.h>

namespace server {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNamedProfiles[] = {
    "tasks", "threadcreate", "mutex", "heap", "block", "allocs"};

void setAttachment(http::ResponseWriter& w, std::string_view filename) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
}

// The answer of every failure in the sub-tree: a plain text with a marker header.
asio::awaitable<void> serveError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Profiler-Error", "1");
  w.Header().Del("Content-Disposition");
  w.WriteHeader(status);
  co_await w.Write(std::string(text) + "\n");
}

// Closes a started profiler or tracer however its window ends, also when the waiting request is
// torn down by a failure, so that the process's only one is never left taken.
template <class Result>
class Window {
 public:
  explicit Window(Result (*stop)()) : stop_(stop) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (stop_ != nullptr) stop_();
  }
  Result Close() { return std::exchange(stop_, nullptr)(); }

 private:
  Result (*stop_)();
};

// A profile or a trace is made of large passing structures (a heap dump, parsed debug
// information, the trace's events). The allocator returns pages to the system only as it is
// used again, and an idle service would keep them: they go back once the answer is out.
struct ReclaimAfterwards {
  ReclaimAfterwards() = default;
  ReclaimAfterwards(const ReclaimAfterwards&) = delete;
  ReclaimAfterwards& operator=(const ReclaimAfterwards&) = delete;
  ~ReclaimAfterwards() { prof::ReclaimMemory(); }
};

asio::awaitable<void> serveCpuProfile(http::ResponseWriter& w, http::Request& r) {
  const ReclaimAfterwards reclaim;
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::int64_t seconds = parseDecimalInteger(queryValue(r.rawQuery, "seconds")).value_or(0);
  if (seconds <= 0) seconds = 30;
  setAttachment(w, "profile");
  if (error::Result<> started = prof::StartCpuProfile(); !started) {
    co_await serveError(w, 500, "Could not enable CPU profiling: " + started.error().message);
    co_return;
  }
  Window<prof::Profile> window(prof::StopCpuProfile);
  // Ends early when the client goes away; what was sampled until then is still sent.
  co_await r.WaitFor(waitDuration(static_cast<double>(seconds)));
  const std::string body = prof::EncodePprof(window.Close());
  w.WriteHeader(200);
  co_await w.Write(body);
}

asio::awaitable<void> serveTrace(http::ResponseWriter& w, http::Request& r) {
  const ReclaimAfterwards reclaim;
  w.Header().Set("X-Content-Type-Options", "nosniff");
  double seconds = parseDecimalNumber(queryValue(r.rawQuery, "seconds")).value_or(0);
  if (!(seconds > 0)) seconds = 1;
  setAttachment(w, "trace");
  if (error::Result<> started = prof::StartTrace(); !started) {
    co_await serveError(w, 500, "Could not enable tracing: " + started.error().message);
    co_return;
  }
  Window<prof::Trace> window(prof::StopTrace);
  co_await r.WaitFor(waitDuration(seconds));
  prof::Trace trace = window.Close();
  w.WriteHeader(200);
  // Piece by piece: a slow reader holds what the socket holds, not the whole text.
  for (std::string piece = trace.Next(); !piece.empty(); piece = trace.Next())
    if (co_await w.Write(piece)) break;
}

bool isHeapView(const prof::NamedProfile& p) { return p.name == "heap" || p.name == "allocs"; }

// The profile as collected, with the allocs view defaulting to the space ever allocated.
error::Result<prof::Profile> collect(const prof::NamedProfile& p) {
  error::Result<prof::Profile> profile = p.collect();
  if (profile && p.name == "allocs") profile->defaultSampleType = "alloc_space";
  return profile;
}

// The status and text of an error answer.
struct ErrorAnswer {
  int status;
  std::string text;
};

// Each pending delta holds its first snapshot (with many connections, megabytes of tasks);
// the process holds only a few of them at once.
constexpr int kMaxPendingDeltas = 4;
std::atomic<int> pendingDeltas{0};

class DeltaSlot {
 public:
  DeltaSlot() : taken_(pendingDeltas.fetch_add(1) < kMaxPendingDeltas) {}
  DeltaSlot(const DeltaSlot&) = delete;
  DeltaSlot& operator=(const DeltaSlot&) = delete;
  ~DeltaSlot() { pendingDeltas.fetch_sub(1); }
  bool Taken() const { return taken_; }

 private:
  bool taken_;
};

// The later profile minus the earlier one, or why there is none.
error::Result<prof::Profile> delta(const prof::NamedProfile& p, const prof::Profile& earlier) {
  error::Result<prof::Profile> later = collect(p);
  if (!later) return error::Failure{"failed to collect profile"};
  error::Result<prof::Profile> difference = prof::Subtract(*later, earlier);
  if (!difference) return error::Failure{"failed to compute delta"};
  return difference;
}

asio::awaitable<void> serveDelta(const prof::NamedProfile& p, std::string_view secondsText,
                                 http::ResponseWriter& w, http::Request& r) {
  const std::optional<std::int64_t> seconds = parseDecimalInteger(secondsText);
  std::optional<ErrorAnswer> failure;
  std::optional<prof::Profile> earlier;
  std::optional<DeltaSlot> slot;  // taken only by a request that asks for a delta the right way
  if (!seconds || *seconds <= 0) {
    failure = ErrorAnswer{400, "invalid value for \"seconds\" - must be a positive integer"};
  } else if (parseDecimalInteger(queryValue(r.rawQuery, "debug")).value_or(0) != 0) {
    failure = ErrorAnswer{400, "seconds and debug params are incompatible"};
  } else if (!slot.emplace().Taken()) {
    failure = ErrorAnswer{500,
                          "Could not take a delta profile: " + std::to_string(kMaxPendingDeltas) +
                              " delta profiles are already being taken"};
  } else {
    co_await OffWorker([&] {
      if (error::Result<prof::Profile> first = collect(p)) earlier = std::move(*first);
    });
    if (!earlier) failure = ErrorAnswer{500, "failed to collect profile"};
  }
  // The server sets no time limits, so a window can only end early by the client going away.
  if (!failure && !co_await r.WaitFor(waitDuration(static_cast<double>(*seconds)))) {
    failure = ErrorAnswer{500, "request canceled: the client went away"};
  }
  if (failure) {
    co_await serveError(w, failure->status, failure->text);
    co_return;
  }
  std::string body, fault;
  co_await OffWorker([&] {
    const error::Result<prof::Profile> difference = delta(p, *earlier);
    if (difference) body = prof::EncodePprof(*difference);
    else fault = difference.error().message;
  });
  if (!fault.empty()) {
    co_await serveError(w, 500, fault);
    co_return;
  }
  setAttachment(w, p.name + "-delta");
  w.WriteHeader(200);
  co_await w.Write(body);
}

asio::awaitable<void> serveNamed(const prof::NamedProfile& p, http::ResponseWriter& w,
                                 http::Request& r) {
  const ReclaimAfterwards reclaim;
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (isHeapView(p) && !prof::HeapProfilingAvailable()) {
    co_await serveError(w, 500, "heap profiling is not available in this build");
    co_return;
  }
  if (const std::string seconds = queryValue(r.rawQuery, "seconds"); !seconds.empty()) {
    co_await serveDelta(p, seconds, w, r);
    co_return;
  }
  if (p.name == "heap" && parseDecimalInteger(queryValue(r.rawQuery, "gc")).value_or(0) > 0)
    prof::ReclaimMemory();
  const std::int64_t debug = parseDecimalInteger(queryValue(r.rawQuery, "debug")).value_or(0);
  if (debug != 0) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    const int level = debug > 2 ? 2 : debug < 0 ? 1 : static_cast<int>(debug);
    // Each piece is made once the last one has gone out: a client that does not read holds one.
    prof::TextPieces pieces;
    co_await OffWorker([&] { pieces = p.text(level); });
    w.WriteHeader(200);
    for (;;) {
      std::string piece;
      co_await OffWorker([&] { piece = pieces(); });
      if (piece.empty() || co_await w.Write(piece)) break;
    }
    co_return;
  }
  std::optional<std::string> body;  // none: the profile could not be collected
  co_await OffWorker([&] {
    if (const error::Result<prof::Profile> profile = collect(p)) body = prof::EncodePprof(*profile);
  });
  if (!body) {
    co_await serveError(w, 500, "failed to collect profile");
    co_return;
  }
  setAttachment(w, p.name);
  w.WriteHeader(200);
  co_await w.Write(*body);
}

http::Handler namedHandler(std::string_view name) {
  const prof::NamedProfile* p = prof::FindNamedProfile(name);
  if (p == nullptr) throw std::logic_error("no named profile " + std::string(name));
  return [p](http::ResponseWriter& w, http::Request& r) { return serveNamed(*p, w, r); };
}

}  // namespace

http::Handler profilerHandler() {
  auto router = std::make_shared<http::Router>();
  router->Use("no-cache", http::NoCache());
  router->Handle("GET", "/", redirectHandler("/pprof/"));
  router->HandleAll("/pprof", redirectHandler("/"));
  router->HandleAll("/pprof/", serveIndex);
  router->HandleAll("/pprof/*", serveIndex);
  router->HandleAll("/pprof/cmdline", serveCmdline);
  router->HandleAll("/pprof/profile", serveCpuProfile);
  router->HandleAll("/pprof/symbol", serveSymbol);
  router->HandleAll("/pprof/trace", serveTrace);
  for (std::string_view name : kNamedProfiles)
    router->HandleAll("/pprof/" + std::string(name), namedHandler(name));
  router->HandleAll("/vars", serveVars);
  // The handler shares the router, which lives as long as the handler does.
  return [router](http::ResponseWriter& w, http::Request& r) { return router->Serve(w, r); };
}

}  // namespace server
