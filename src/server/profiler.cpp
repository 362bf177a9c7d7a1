/*
 * Serves profiles of the running process over HTTP: timed CPU and trace recordings, and named
 * profiles as a snapshot, as text or as the difference over a window. profilerHandler wires the
 * routes once and returns a handler that forwards each request to the shared router. The profile
 * handlers hold back WriteHeader until the body or the error text is ready, because a failure must
 * still be able to change the status and headers. Failures here leave through serveError.
 */
#include "src/server/profiler.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/http/router.h"
#include "lib/http/stages.h"
#include "lib/prof/cpu.h"
#include "lib/prof/memory.h"
#include "lib/prof/named.h"
#include "lib/prof/profile.h"
#include "lib/prof/trace.h"
#include "src/server/profiler-index.h"
#include "src/server/profiler-params.h"
#include "src/server/profiler-redirect.h"
#include "src/server/profiler-symbol.h"
#include "src/server/profiler-vars.h"

namespace server {

namespace {

namespace asio = boost::asio;

// Each name becomes the route "/pprof/" plus the name. namedHandler looks it up while the routes
// are built, so a name without a registered profile makes profilerHandler throw.
constexpr std::string_view kNamedProfiles[] = {"tasks", "threadcreate", "mutex", "heap", "block", "allocs"};

// The filename goes between the quotes unescaped, so callers must pass plain names, such as the
// fixed words and profile names used here.
void setAttachment(http::ResponseWriter& w, std::string_view filename) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
}

// The answer of every failure in the sub-tree: a plain text with a marker header.
asio::awaitable<void> serveError(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Profiler-Error", "1");
  // The CPU and trace handlers announce an attachment before they try to start recording; without
  // this removal the error text would be offered as a download.
  w.Header().Del("Content-Disposition");
  w.WriteHeader(status);
  co_await w.Write(std::string(text) + "\n");
}

asio::awaitable<void> serveCpuProfile(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // A value that does not parse counts as 0, and zero or less becomes 30: "seconds=5" samples for
  // five seconds, "seconds=-3" for thirty.
  std::int64_t seconds = parseDecimalInteger(queryValue(r.rawQuery, "seconds")).value_or(0);
  if (seconds <= 0) seconds = 30;
  setAttachment(w, "profile");
  // An empty reason means the recording started. On failure the handler returns without calling
  // StopCpuProfile, which belongs to a successful start only.
  if (std::string reason = prof::StartCpuProfile(); !reason.empty()) {
    co_await serveError(w, 500, "Could not enable CPU profiling: " + reason);
    co_return;
  }
  // Ends early when the client goes away; what was sampled until then is still sent.
  co_await r.WaitFor(waitDuration(static_cast<double>(seconds)));
  // Runs whether the wait finished or was cut short, so a started recording is stopped before the
  // answer goes out.
  const std::string body = prof::EncodePprof(prof::StopCpuProfile());
  w.WriteHeader(200);
  co_await w.Write(body);
}

asio::awaitable<void> serveTrace(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  double seconds = parseDecimalNumber(queryValue(r.rawQuery, "seconds")).value_or(0);
  // Written as a negated comparison so that NaN also falls back to one second; `seconds <= 0`
  // would let it through. Fractions are kept: 0.5 traces for half a second.
  if (!(seconds > 0)) seconds = 1;
  setAttachment(w, "trace");
  if (std::string reason = prof::StartTrace(); !reason.empty()) {
    co_await serveError(w, 500, "Could not enable tracing: " + reason);
    co_return;
  }
  co_await r.WaitFor(waitDuration(seconds));
  // StopTrace already returns the bytes to send, so no EncodePprof step follows as it does for the
  // CPU profile.
  const std::string body = prof::StopTrace();
  w.WriteHeader(200);
  co_await w.Write(body);
}

bool isHeapView(const prof::NamedProfile& p) { return p.name == "heap" || p.name == "allocs"; }

// The profile as collected, with the allocs view defaulting to the space ever allocated.
std::optional<prof::Profile> collect(const prof::NamedProfile& p) {
  std::optional<prof::Profile> profile = p.collect();
  if (profile && p.name == "allocs") profile->defaultSampleType = "alloc_space";
  return profile;
}

// Takes a snapshot, waits, takes another and sends the difference. Parameters are checked first,
// so a bad request is refused before anything is collected or waited for.
asio::awaitable<void> serveDelta(const prof::NamedProfile& p, std::string_view secondsText, http::ResponseWriter& w,
                                 http::Request& r) {
  // Unlike the CPU and trace handlers, a bad value is refused rather than replaced by a default:
  // "seconds=0" answers 400.
  const std::optional<std::int64_t> seconds = parseDecimalInteger(secondsText);
  if (!seconds || *seconds <= 0) {
    co_await serveError(w, 400, "invalid value for \"seconds\" - must be a positive integer");
    co_return;
  }
  if (parseDecimalInteger(queryValue(r.rawQuery, "debug")).value_or(0) != 0) {
    co_await serveError(w, 400, "seconds and debug params are incompatible");
    co_return;
  }
  const std::optional<prof::Profile> earlier = collect(p);
  if (!earlier) {
    co_await serveError(w, 500, "failed to collect profile");
    co_return;
  }
  // The server sets no time limits, so a window can only end early by the client going away.
  if (!co_await r.WaitFor(waitDuration(static_cast<double>(*seconds)))) {
    co_await serveError(w, 500, "request canceled: the client went away");
    co_return;
  }
  const std::optional<prof::Profile> later = collect(p);
  if (!later) {
    co_await serveError(w, 500, "failed to collect profile");
    co_return;
  }
  // The later snapshot comes first: the result is later minus earlier, what was added during the
  // window.
  const std::optional<prof::Profile> delta = prof::Subtract(*later, *earlier);
  if (!delta) {
    co_await serveError(w, 500, "failed to compute delta");
    co_return;
  }
  // Set only once nothing more can fail; for "heap" the download is named "heap-delta".
  setAttachment(w, p.name + "-delta");
  w.WriteHeader(200);
  co_await w.Write(prof::EncodePprof(*delta));
}

asio::awaitable<void> serveNamed(const prof::NamedProfile& p, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Tested before the parameters are read, so it covers the delta, text and binary answers alike.
  if (isHeapView(p) && !prof::HeapProfilingAvailable()) {
    co_await serveError(w, 500, "heap profiling is not available in this build");
    co_return;
  }
  // An empty value counts as no window. The string stays alive in this coroutine until serveDelta
  // finishes, which matters because serveDelta receives only a view of it.
  if (const std::string seconds = queryValue(r.rawQuery, "seconds"); !seconds.empty()) {
    co_await serveDelta(p, seconds, w, r);
    co_return;
  }
  // Must come before the profile is collected, so that both the text and the binary form show the
  // state after reclaiming. A windowed request has already returned and ignores gc.
  if (p.name == "heap" && parseDecimalInteger(queryValue(r.rawQuery, "gc")).value_or(0) > 0) prof::ReclaimMemory();
  const std::int64_t debug = parseDecimalInteger(queryValue(r.rawQuery, "debug")).value_or(0);
  if (debug != 0) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    // Clamped before the cast, so a huge number cannot be cut to an arbitrary int: 7 becomes 2, -1
    // becomes 1, while 1 and 2 pass unchanged.
    const std::string body = p.text(debug > 2 ? 2 : debug < 0 ? 1 : static_cast<int>(debug));
    w.WriteHeader(200);
    co_await w.Write(body);
    co_return;
  }
  const std::optional<prof::Profile> profile = collect(p);
  if (!profile) {
    co_await serveError(w, 500, "failed to collect profile");
    co_return;
  }
  setAttachment(w, p.name);
  w.WriteHeader(200);
  co_await w.Write(prof::EncodePprof(*profile));
}

// The lookup happens once, when the route is made. The handler keeps only the pointer, so the
// profile must outlive it.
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
  for (std::string_view name : kNamedProfiles) router->HandleAll("/pprof/" + std::string(name), namedHandler(name));
  router->HandleAll("/vars", serveVars);
  // The handler shares the router, which lives as long as the handler does.
  return [router](http::ResponseWriter& w, http::Request& r) { return router->Serve(w, r); };
}

}  // namespace server
