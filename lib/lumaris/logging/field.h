// Levels and typed fields of log records. A field only refers to its key and text: both must
// outlive the logging call that takes the field, which never keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace logging {

enum class Level : std::int8_t { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };
inline constexpr int kLevelCount = 7;

// "debug", "info", ... or, upper case, "DEBUG", "INFO", ...
constexpr std::string_view LevelText(Level level, bool upperCase) {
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

// True when the byte needs no escape or UTF-8 check in a JSON string.
constexpr bool PlainJSONByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// True when no byte of text needs an escape or a UTF-8 check in a JSON string.
constexpr bool PlainJSONText(std::string_view text) {
  for (char c : text) {
    if (!PlainJSONByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A field's key. One written as a literal is checked once, at compile time, so that the
// encoders can copy it as it is; any other is checked as it is written.
struct Key {
  template <std::size_t N>
  consteval Key(const char (&literal)[N]) : text(literal, N - 1), plain(PlainJSONText(text)) {}
  constexpr Key(std::string_view key) : text(key) {}
  std::string_view text;
  bool plain = false;
};

struct Field {
  enum class Type : std::uint8_t { kInt, kText, kDuration };
  std::string_view key;
  Type type = Type::kInt;
  bool plainKey = false;    // the key needs no escapes
  std::int64_t number = 0;  // the integer, or the duration in nanoseconds
  std::string_view text;
};

constexpr Field Int(Key key, std::int64_t value) {
  return {key.text, Field::Type::kInt, key.plain, value, {}};
}
constexpr Field Text(Key key, std::string_view value) {
  return {key.text, Field::Type::kText, key.plain, 0, value};
}
constexpr Field Duration(Key key, std::chrono::nanoseconds value) {
  return {key.text, Field::Type::kDuration, key.plain, value.count(), {}};
}

}  // namespace logging
