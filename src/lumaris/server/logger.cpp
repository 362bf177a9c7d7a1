#include <lumaris/server/logger.h>

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <string>

#include <lumaris/http/diag.h>
#include <lumaris/http/stages.h>
#include <lumaris/logging/logger.h>
#include <lumaris/prof/contention.h>
#include <lumaris/server/request-id.h>
#include <lumaris/utils/version.h>

namespace server {

logging::Logger* logger = nullptr;
logging::Sugar* sugar = nullptr;

namespace {

// Keeps the calling operation's frame below the logger's (no tail call), so that the stack of
// an error record starts at the statement that handed it over.
inline void keepFrame() { asm volatile("" ::: "memory"); }

const logging::Message kRequestCompleted("request completed");

std::span<const std::string_view> operands(std::initializer_list<std::string_view> args) {
  return {args.begin(), args.size()};
}

// A line the journal does not take goes to standard error, as it would without one.
void diagToJournal(std::string_view line, http::DiagGravity gravity) {
  (void)logger->WriteText(
      line, gravity == http::DiagGravity::kError ? logging::Level::kError : logging::Level::kWarn);
}

}  // namespace

void initLogger() {
  bool development = utils::IsSnapshot();
  std::string_view mode = development ? "development" : "production";
  // Process-wide and never closed: records may be written until the process ends. Waits for
  // its output lock show in the mutex profile.
  logging::Options options;
  options.onContention = [](std::int64_t waited) {
    prof::RecordContention(prof::Contention::kMutex, waited);
  };
  // Under a service manager that made standard error the journal's stream, each record is one
  // entry at its level's priority; anywhere else standard error gets the records as they are.
  const bool journal = logging::IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
  if (journal) options.journal = {logging::kJournalSocket, program_invocation_short_name};
  logger = new logging::Logger(
      development ? logging::Mode::kDevelopment : logging::Mode::kProduction, options);
  // The HTTP server's own lines join the records there: a failure and its stack one entry at
  // error priority, the other lines warnings.
  if (journal) http::SetDiagSink(diagToJournal);
  sugar = new logging::Sugar(*logger);
  sugar->Infof("init %s logger", operands({mode}));
  // The one flush: records are unbuffered, and on a terminal or a pipe fsync fails harmlessly.
  (void)fsync(2);
}

// Before initLogger there is nothing to write to; the record is dropped rather than crash.
[[gnu::noinline]] void logInfo(std::string_view tmpl,
                               std::initializer_list<std::string_view> args) {
  if (sugar == nullptr) return;
  sugar->Infof(tmpl, operands(args));
  keepFrame();
}

[[gnu::noinline]] void logError(std::string_view tmpl,
                                std::initializer_list<std::string_view> args) {
  if (sugar == nullptr) return;
  sugar->Errorf(tmpl, operands(args));
  keepFrame();
}

const http::Stage loggerMiddleware([](http::ResponseWriter& w, http::Request& r,
                                      http::Next next) -> http::asio::awaitable<void> {
  auto start = std::chrono::steady_clock::now();
  http::StatusRecorder ww(w);
  // A failure of the later stages passes through: that request gets no record.
  co_await next(ww, r);
  next.Returned(r);
  std::chrono::nanoseconds latency = std::chrono::steady_clock::now() - start;
  if (logger == nullptr) co_return;
  // Counted first; the fields, the identifier's text among them, only for a record to be written.
  logging::Checked record = logger->Check(logging::Level::kInfo, kRequestCompleted);
  if (!record) co_return;
  // The identifier's text on the stack: the record is the only use of it.
  char idText[RequestUUID::kTextSize];
  std::string_view requestID;
  if (const auto* id = r.context.Get<RequestUUID>(kRequestIDKey)) {
    id->FormatTo(idText);
    requestID = {idText, sizeof idText};
  }
  record.Write({
      logging::Int("status", ww.Status()),
      logging::Text("request-id", requestID),
      logging::Duration("took", latency),
      logging::Int("measure.latency", latency.count()),
      logging::Text("remote", r.remoteAddr),
      logging::Text("request", r.target),
      logging::Text("method", r.method),
  });
});

}  // namespace server
