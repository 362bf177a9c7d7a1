// The two record encodings: the development console line and the production JSON line, with
// the number, duration, time and string forms they are made of. Hand-written for speed: no
// streams, no locale, nothing allocated beyond the growth of the output text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <lumaris/logging/buffer.h>
#include <lumaris/logging/field.h>

namespace logging {

struct Entry {
  Level level = Level::kInfo;
  std::int64_t time = 0;  // nanoseconds since the Unix epoch
  std::string_view message;
  std::string_view file;  // empty: the record has no caller
  unsigned line = 0;
  std::span<const Field> fields;
  std::string_view stack;  // empty: the record has no stack
  // The caller text of file and line made beforehand ("server/logger.cpp:69", at most
  // kCallerTextRoom bytes); empty: the encoders make it.
  std::string_view caller = {};
  // Known to need no escapes in a JSON string: the caller text made beforehand, the message.
  bool plainCaller = false;
  bool plainMessage = false;
};

inline constexpr std::size_t kCallerTextRoom = 128;

// One console line: local time, level, caller, raw message, fields as JSON members, stack.
// zoneKey names the time-zone setting the local time was computed under: the per-thread cache
// of the current second's text is only reused for the same key.
void EncodeConsole(Buffer& out, const Entry& entry, std::uint64_t zoneKey);
// One JSON object and "\n".
void EncodeJSON(Buffer& out, const Entry& entry);

// The text between double quotes and the quotes, with the escapes of both encodings; a byte
// that does not start a well-formed UTF-8 sequence becomes \ufffd.
void AppendJSONString(Buffer& out, std::string_view text);
// 0s, 850ns, 12.5µs, 1.234567ms, 1.5s, 1m30s, 2h0m0s; negative ones start with "-".
void AppendDuration(Buffer& out, std::int64_t nanoseconds);
// nanoseconds / 1e9 as a 64-bit float, in the fewest digits that read back the same, never with
// an exponent: 0.000000005, 1652448475.1012547.
void AppendSeconds(Buffer& out, std::int64_t nanoseconds);
// 2022-05-13T15:27:55.123+0200 in the local zone ("Z" at offset zero); milliseconds are cut.
void AppendLocalTime(Buffer& out, std::int64_t nanoseconds, std::uint64_t zoneKey);
// The same form in UTC.
void AppendUTCTime(Buffer& out, std::int64_t nanoseconds);
// The last two components of path, ":" and the line; a path with fewer than two slashes whole.
void AppendCaller(Buffer& out, std::string_view path, unsigned line);
// The last two components of path; a path with fewer than two slashes whole.
std::string_view LastTwoComponents(std::string_view path);

}  // namespace logging
