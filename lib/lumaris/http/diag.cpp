/*
 * Builds diagnostic lines stamped with local time and formats HTTP dates. DiagFailure composes its
 * text and passes it through DiagLine, which hands the finished line to the sink if one is set and
 * otherwise to standard error. DateText keeps PutDate's result per thread, so it needs no lock.
 */
#include <lumaris/http/diag.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <lumaris/io/fd.h>
#include <lumaris/stack/stack.h>

namespace http {
namespace {

// Read and written without synchronization, so it must be set before other threads log.
DiagSink sink = nullptr;

}  // namespace

void SetDiagSink(DiagSink newSink) { sink = newSink; }

void DiagLine(std::string_view text, DiagGravity gravity) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char prefix[32];
  // A four-digit year gives 20 characters: tm_year 124 and tm_mon 0 print as "2024/01/".
  int n = std::snprintf(prefix,
                        sizeof prefix,
                        "%04d/%02d/%02d %02d:%02d:%02d ",
                        t.tm_year + 1900,
                        t.tm_mon + 1,
                        t.tm_mday,
                        t.tm_hour,
                        t.tm_min,
                        t.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + text.size() + 1);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(text);
  line.push_back('\n');
  if (sink != nullptr) {
    sink(line, gravity);
    return;
  }
  // A failing standard error has no one to tell.
  io::WriteAll(STDERR_FILENO, line);
}

void DiagFailure(std::string_view where, std::string_view what) {
  std::string line = "http: failure ";
  line.append(where);
  line.append(": ");
  line.append(what);
  line.push_back('\n');
  // The stack follows on lines of its own; DiagLine stamps just the first and adds the last line
  // feed.
  line.append(stack::Current());
  DiagLine(line, DiagGravity::kError);
}

// The caller must fill tm_wday (0 to 6) and tm_mon (0 to 11), which index the name tables
// unchecked.
std::string_view PutDate(std::span<char, kDateRoom> out, const tm& t, const char* zone) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int n = std::snprintf(out.data(),
                        out.size(),
                        "%s, %02d %s %04d %02d:%02d:%02d %s",
                        kDays[t.tm_wday],
                        t.tm_mday,
                        kMonths[t.tm_mon],
                        t.tm_year + 1900,
                        t.tm_hour,
                        t.tm_min,
                        t.tm_sec,
                        zone);
  // snprintf returns the length it wanted, so a cut text is limited to the 63 characters before
  // the terminator.
  return {out.data(), std::min(static_cast<std::size_t>(n), out.size() - 1)};
}

// The view points into this thread's buffer, which a call in a later second overwrites.
std::string_view DateText() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[kDateRoom];
  thread_local std::size_t length = 0;
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cachedSecond) {
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    length = PutDate(text, t, "GMT").size();
    cachedSecond = ts.tv_sec;
  }
  return {text, length};
}

}  // namespace http
