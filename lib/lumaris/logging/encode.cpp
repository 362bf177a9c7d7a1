// The two record encoders, the console line and the JSON line, made of the digits, time texts
// and JSON strings of the headers beside this one.
#include <lumaris/logging/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <lumaris/logging/cursor.h>
#include <lumaris/logging/digits.h>
#include <lumaris/logging/json-string.h>
#include <lumaris/logging/time-text.h>

namespace logging {
namespace {

using detail::begin;
using detail::Cursor;
using detail::kDurationRoom;
using detail::kPiece;
using detail::kSecondsRoom;
using detail::plainString;
using detail::put;
using detail::putInt;
using detail::putString;
using detail::putUnsigned;
using detail::room;
using detail::string;

// The room the longest of a field's values but a text takes.
constexpr std::size_t kValueRoom = std::max({std::size_t{20}, kSecondsRoom, kDurationRoom + 2});

// The room a field takes at most, but for six bytes for each byte of its key and text: the
// separator, the key's quotes, the colon and blank, and the longest value but a text (a text's
// quotes fit there too).
constexpr std::size_t kFieldRoom = 2 + 2 + 2 + kValueRoom;

// The room that fields whose keys and texts are short take at most.
constexpr std::size_t kShortFieldsRoom = 6 * kPiece;

// ", " before each field but the first on the console, "," before each in JSON.
[[gnu::always_inline]] inline void separator(Cursor& c, bool first, bool console) {
  if (!console) {
    *c.at++ = ',';
  } else if (!first) {
    *c.at++ = ',';
    *c.at++ = ' ';
  }
}

// The value of a field but a text, after its key; the room for it was made.
[[gnu::always_inline]] inline void number(Cursor& c, const Field& field, bool console) {
  if (field.type == Field::Type::kInt) {
    c.at = putInt(c.at, field.number);
  } else if (console) {
    *c.at++ = '"';
    c.at = detail::putDuration(c.at, field.number);
    *c.at++ = '"';
  } else {
    c.at = detail::putSeconds(c.at, field.number);
  }
}

// The fields of a record with long keys or texts: each piece makes its own room. The cursor
// goes by value, so that the caller's stays in registers.
[[gnu::noinline]] Cursor longFields(Buffer& out, Cursor c, std::span<const Field> fields,
                                    bool console, std::size_t after) {
  bool first = true;
  for (const Field& f : fields) {
    room(out, c, 2);
    separator(c, first, console);
    first = false;
    string(out, c, f.key, 2 + kValueRoom);
    *c.at++ = ':';
    if (console) *c.at++ = ' ';
    if (f.type == Field::Type::kText) {
      string(out, c, f.text, 0);
    } else {
      number(c, f, console);
    }
  }
  room(out, c, after);
  return c;
}

// The fields, each after its separator, then room for `after` more bytes. The room for all of
// them, escaped, is made at once, so that each piece is copied without a check of its own.
[[gnu::always_inline]] inline void fields(Buffer& out, Cursor& c, std::span<const Field> fields,
                                          bool console, std::size_t after) {
  std::size_t texts = 0;
  for (const Field& f : fields) texts += f.key.size() + f.text.size();
  const std::size_t most = 6 * texts + fields.size() * kFieldRoom + after;
  if (most > kShortFieldsRoom) [[unlikely]] {
    c = longFields(out, c, fields, console, after);
    return;
  }
  room(out, c, most);
  bool first = true;
  for (const Field& f : fields) {
    separator(c, first, console);
    first = false;
    if (f.plainKey) {
      *c.at++ = '"';
      c.at = put(c.at, f.key);
      *c.at++ = '"';
    } else {
      c.at = putString(c.at, f.key);
    }
    *c.at++ = ':';
    if (console) *c.at++ = ' ';
    if (f.type == Field::Type::kText) {
      c.at = putString(c.at, f.text);
    } else {
      number(c, f, console);
    }
  }
}

std::size_t levelIndex(Level level) {
  return static_cast<std::size_t>(static_cast<int>(level) - static_cast<int>(Level::kDebug));
}

constexpr Level levelAt(std::size_t index) {
  return static_cast<Level>(static_cast<int>(index) + static_cast<int>(Level::kDebug));
}

// A text of a table made when compiled, at most N bytes.
template <std::size_t N>
struct TableText {
  char text[N]{};
  std::size_t size = 0;
  constexpr void add(std::string_view more) {
    for (char ch : more) text[size++] = ch;
  }
};

// The level of a console line after the time: a tab and "INFO".
using ConsoleLevel = TableText<8>;
constexpr std::array<ConsoleLevel, kLevelCount> kConsoleLevels = [] {
  std::array<ConsoleLevel, kLevelCount> levels{};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    levels[i].add("\t");
    levels[i].add(LevelText(levelAt(i), true));
  }
  return levels;
}();

// The opening of a JSON record up to the time: {"level":"info","ts":
using JSONHead = TableText<32>;
constexpr std::array<JSONHead, kLevelCount> kJSONHeads = [] {
  std::array<JSONHead, kLevelCount> heads{};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    heads[i].add("{\"level\":\"");
    heads[i].add(LevelText(levelAt(i), false));
    heads[i].add("\",\"ts\":");
  }
  return heads;
}();

}  // namespace

std::string_view LastTwoComponents(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  std::size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

void AppendCaller(Buffer& out, std::string_view path, unsigned line) {
  std::string_view tail = LastTwoComponents(path);
  char* at = out.Reserve(tail.size() + 24);
  at = put(at, tail);
  *at++ = ':';
  out.Commit(putUnsigned(at, line));
}

namespace {

// The caller text: made beforehand, or from the file and the line.
[[gnu::always_inline]] inline std::string_view callerText(const Entry& entry,
                                                          char (&scratch)[kCallerTextRoom]) {
  if (!entry.caller.empty()) return entry.caller;
  std::string_view tail = LastTwoComponents(entry.file);
  if (tail.size() + 24 > kCallerTextRoom) return {};
  char* at = put(scratch, tail);
  *at++ = ':';
  at = putUnsigned(at, entry.line);
  return {scratch, static_cast<std::size_t>(at - scratch)};
}

}  // namespace

void EncodeConsole(Buffer& out, const Entry& entry, std::uint64_t zoneKey) {
  Cursor c = begin(out);
  room(out, c, detail::kLocalTimeRoom + sizeof(ConsoleLevel::text));
  c.at = detail::putLocalTime(c.at, entry.time, zoneKey);
  const ConsoleLevel& level = kConsoleLevels[levelIndex(entry.level)];
  std::memcpy(c.at, level.text, sizeof level.text);  // a whole, fixed-size copy; the size counts
  c.at += level.size;
  if (!entry.file.empty()) {
    if (entry.caller.empty()) {  // the caller's text not made beforehand
      out.Commit(c.at);
      out.Push('\t');
      AppendCaller(out, entry.file, entry.line);
      c = begin(out);
    } else {
      room(out, c, 1 + entry.caller.size());
      *c.at++ = '\t';
      c.at = put(c.at, entry.caller);
    }
  }
  room(out, c, 1 + entry.message.size() + 4);
  *c.at++ = '\t';
  c.at = put(c.at, entry.message);
  if (!entry.fields.empty()) {
    *c.at++ = '\t';
    *c.at++ = '{';
    fields(out, c, entry.fields, true, 1);
    *c.at++ = '}';
  }
  room(out, c, 1 + entry.stack.size() + 1);
  if (!entry.stack.empty()) {
    *c.at++ = '\n';
    c.at = put(c.at, entry.stack);
  }
  *c.at++ = '\n';
  out.Commit(c.at);
}

void EncodeJSON(Buffer& out, const Entry& entry) {
  Cursor c = begin(out);
  const JSONHead& head = kJSONHeads[levelIndex(entry.level)];
  room(out, c, sizeof head.text + kSecondsRoom + 12);
  std::memcpy(c.at, head.text, sizeof head.text);  // a whole, fixed-size copy; the size counts
  c.at += head.size;
  c.at = detail::putSeconds(c.at, entry.time);
  if (!entry.file.empty()) {
    c.at = put(c.at, ",\"caller\":");
    char scratch[kCallerTextRoom];
    std::string_view caller = callerText(entry, scratch);
    if (caller.empty()) {  // a path too long for the scratch text
      // The path as a JSON string, its closing quote moved behind the line number.
      string(out, c, LastTwoComponents(entry.file), 0);
      --c.at;
      room(out, c, 22);
      *c.at++ = ':';
      c.at = putUnsigned(c.at, entry.line);
      *c.at++ = '"';
    } else if (entry.plainCaller && !entry.caller.empty()) {
      plainString(out, c, caller, 0);
    } else {
      string(out, c, caller, 0);
    }
  }
  room(out, c, 7);
  c.at = put(c.at, ",\"msg\":");
  if (entry.plainMessage) {
    plainString(out, c, entry.message, 0);
  } else {
    string(out, c, entry.message, 0);
  }
  fields(out, c, entry.fields, false, 0);
  if (!entry.stack.empty()) {
    room(out, c, 14);
    c.at = put(c.at, ",\"stacktrace\":");
    string(out, c, entry.stack, 0);
  }
  room(out, c, 2);
  *c.at++ = '}';
  *c.at++ = '\n';
  out.Commit(c.at);
}

}  // namespace logging
