#include "lib/logging/encode.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

namespace logging {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

void appendInt(std::string& out, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes value with exactly width digits (value fits).
char* fixedDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// The integer part, then up to `decimals` fraction digits without trailing zeros.
void appendFraction(std::string& out, std::uint64_t value, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value / scale).ptr);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  char text[12];
  for (int i = decimals - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int length = decimals;
  while (text[length - 1] == '0') --length;
  out += '.';
  out.append(text, static_cast<std::size_t>(length));
}

struct SplitTime {
  std::int64_t seconds;
  unsigned millis;
};

SplitTime split(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / kSecond;
  std::int64_t rest = nanoseconds % kSecond;
  if (rest < 0) {
    --seconds;
    rest += kSecond;
  }
  return {seconds, static_cast<unsigned>(rest / 1'000'000)};
}

// "2022-05-13T15:27:55" into at; returns the end.
char* dateTime(char* at, const std::tm& tm) {
  long year = tm.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    at = fixedDigits(at, static_cast<unsigned>(year), 4);
  } else {
    at = std::to_chars(at, at + 12, year).ptr;
  }
  *at++ = '-';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *at++ = '-';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_mday), 2);
  *at++ = 'T';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_hour), 2);
  *at++ = ':';
  at = fixedDigits(at, static_cast<unsigned>(tm.tm_min), 2);
  *at++ = ':';
  return fixedDigits(at, static_cast<unsigned>(tm.tm_sec), 2);
}

// "Z" or "+hhmm" / "-hhmm" into at; returns the end.
char* zone(char* at, long offsetSeconds) {
  if (offsetSeconds == 0) {
    *at++ = 'Z';
    return at;
  }
  *at++ = offsetSeconds < 0 ? '-' : '+';
  long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  at = fixedDigits(at, static_cast<unsigned>(minutes / 60), 2);
  return fixedDigits(at, static_cast<unsigned>(minutes % 60), 2);
}

// The local time of one second, kept per thread: the zone look-up is costly and takes a lock.
struct LocalSecond {
  std::uint64_t zoneKey = 0;
  std::int64_t second = LLONG_MIN;
  char dateTime[32];
  std::size_t dateTimeLength = 0;
  char zone[8];
  std::size_t zoneLength = 0;
};

void appendMillisAndZone(std::string& out, unsigned millis, std::string_view zoneText) {
  char text[4] = {'.'};
  fixedDigits(text + 1, millis, 3);
  out.append(text, sizeof text);
  out.append(zoneText);
}

bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence that starts text[i], or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  auto continuation = [&](std::size_t k) { return i + k < text.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (i + 1 >= text.size()) return 0;
    unsigned char second = at(1);
    // No overlong forms and no surrogates.
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (second < low || second > high) return 0;
    return continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (i + 1 >= text.size()) return 0;
    unsigned char second = at(1);
    // No overlong forms and nothing above U+10FFFF.
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 0;
    return continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

void appendField(std::string& out, const Field& field, bool console) {
  AppendJSONString(out, field.key);
  out.append(console ? ": " : ":");
  switch (field.type) {
    case Field::Type::kInt:
      appendInt(out, field.number);
      break;
    case Field::Type::kText:
      AppendJSONString(out, field.text);
      break;
    case Field::Type::kDuration:
      if (console) {
        out += '"';
        AppendDuration(out, field.number);
        out += '"';
      } else {
        AppendSeconds(out, field.number);
      }
      break;
  }
}

}  // namespace

std::string_view LevelText(Level level, bool upperCase) {
  switch (level) {
    case Level::kDebug: return upperCase ? "DEBUG" : "debug";
    case Level::kInfo: return upperCase ? "INFO" : "info";
    case Level::kWarn: return upperCase ? "WARN" : "warn";
    case Level::kError: return upperCase ? "ERROR" : "error";
    case Level::kDPanic: return upperCase ? "DPANIC" : "dpanic";
    case Level::kPanic: return upperCase ? "PANIC" : "panic";
    case Level::kFatal: return upperCase ? "FATAL" : "fatal";
  }
  return upperCase ? "UNKNOWN" : "unknown";
}

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    i = run;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        }
      }
      ++i;
      continue;
    }
    std::size_t length = sequenceLength(text, i);
    if (length == 0) {
      out.append("\\ufffd");
      ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out += '"';
}

void AppendDuration(std::string& out, std::int64_t nanoseconds) {
  if (nanoseconds == 0) {
    out.append("0s");
    return;
  }
  std::uint64_t u = static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out += '-';
    u = ~u + 1;  // also right for the most negative value
  }
  if (u < 1'000) {
    appendFraction(out, u, 0);
    out.append("ns");
  } else if (u < 1'000'000) {
    appendFraction(out, u, 3);
    out.append("\u00b5s");
  } else if (u < 1'000'000'000) {
    appendFraction(out, u, 6);
    out.append("ms");
  } else {
    std::uint64_t seconds = u / 1'000'000'000;
    std::uint64_t hours = seconds / 3600;
    std::uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
      appendFraction(out, hours, 0);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      appendFraction(out, minutes, 0);
      out += 'm';
    }
    appendFraction(out, u % 60'000'000'000, 9);
    out += 's';
  }
}

void AppendSeconds(std::string& out, std::int64_t nanoseconds) {
  double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Shortest round-trip digits in fixed notation; any int64 count fits well inside this.
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
  out.append(text, result.ptr);
}

void AppendLocalTime(std::string& out, std::int64_t nanoseconds, std::uint64_t zoneKey) {
  thread_local LocalSecond cache;
  SplitTime t = split(nanoseconds);
  if (cache.second != t.seconds || cache.zoneKey != zoneKey) {
    std::time_t seconds = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    cache.dateTimeLength = static_cast<std::size_t>(dateTime(cache.dateTime, tm) - cache.dateTime);
    cache.zoneLength = static_cast<std::size_t>(zone(cache.zone, tm.tm_gmtoff) - cache.zone);
    cache.second = t.seconds;
    cache.zoneKey = zoneKey;
  }
  out.append(cache.dateTime, cache.dateTimeLength);
  appendMillisAndZone(out, t.millis, std::string_view(cache.zone, cache.zoneLength));
}

void AppendUTCTime(std::string& out, std::int64_t nanoseconds) {
  SplitTime t = split(nanoseconds);
  std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  out.append(text, dateTime(text, tm));
  appendMillisAndZone(out, t.millis, "Z");
}

void AppendCaller(std::string& out, std::string_view path, unsigned line) {
  std::size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  out.append(path);
  out += ':';
  appendInt(out, line);
}

void EncodeConsole(std::string& out, const Entry& entry, std::uint64_t zoneKey) {
  AppendLocalTime(out, entry.time, zoneKey);
  out += '\t';
  out.append(LevelText(entry.level, true));
  if (!entry.file.empty()) {
    out += '\t';
    AppendCaller(out, entry.file, entry.line);
  }
  out += '\t';
  out.append(entry.message);
  if (!entry.fields.empty()) {
    out.append("\t{");
    bool first = true;
    for (const Field& field : entry.fields) {
      if (!first) out.append(", ");
      first = false;
      appendField(out, field, true);
    }
    out += '}';
  }
  if (!entry.stack.empty()) {
    out += '\n';
    out.append(entry.stack);
  }
  out += '\n';
}

void EncodeJSON(std::string& out, const Entry& entry) {
  out.append("{\"level\":\"");
  out.append(LevelText(entry.level, false));
  out.append("\",\"ts\":");
  AppendSeconds(out, entry.time);
  if (!entry.file.empty()) {
    out.append(",\"caller\":\"");
    // A path is escaped like any text; the common one needs no escape at all.
    std::size_t start = out.size();
    AppendCaller(out, entry.file, entry.line);
    std::string_view caller(out.data() + start, out.size() - start);
    bool clean = true;
    for (char c : caller) clean = clean && plain(static_cast<unsigned char>(c));
    if (!clean) {
      std::string text(caller);
      out.resize(start - 1);
      AppendJSONString(out, text);
    } else {
      out += '"';
    }
  }
  out.append(",\"msg\":");
  AppendJSONString(out, entry.message);
  for (const Field& field : entry.fields) {
    out += ',';
    appendField(out, field, false);
  }
  if (!entry.stack.empty()) {
    out.append(",\"stacktrace\":");
    AppendJSONString(out, entry.stack);
  }
  out.append("}\n");
}

}  // namespace logging
