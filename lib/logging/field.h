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
std::string_view LevelText(Level level, bool upperCase);

struct Field {
  enum class Type : std::uint8_t { kInt, kText, kDuration };
  std::string_view key;
  Type type = Type::kInt;
  std::int64_t number = 0;  // the integer, or the duration in nanoseconds
  std::string_view text;
};

constexpr Field Int(std::string_view key, std::int64_t value) { return {key, Field::Type::kInt, value, {}}; }
constexpr Field Text(std::string_view key, std::string_view value) {
  return {key, Field::Type::kText, 0, value};
}
constexpr Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  return {key, Field::Type::kDuration, value.count(), {}};
}

}  // namespace logging
