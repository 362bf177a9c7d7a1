/*
 * Holds the log encoders to exact bytes, from single durations, seconds, strings and times up to
 * whole console and JSON records. A test appends to a fresh logging::Buffer and compares its View
 * with a literal or with an independent reference: std::to_chars in fixed form for seconds,
 * strings::JSONString for escapes. Generated sweeps walk lengths, positions and magnitudes where a
 * fast path could change over. Tests that print local time set TZ through a fixture that puts it
 * back; the console ones use zone key 1 with UTC0 alone, and the time test counts its keys from
 * 1001, so no key serves two zones.
 */
#include <lumaris/logging/encode.h>

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <lumaris/logging/logger.h>
#include <lumaris/strings/json.h>

#include "tests/logging/capture.h"

namespace {

using logging::Field;

// 2022-05-13T13:27:55.101254700Z
constexpr std::int64_t kTime = 1652448475101254700;

struct DurationCase {
  std::int64_t nanoseconds;
  const char* text;
};

TEST(LoggingDuration, Texts) {
  // Below one second a single unit is used, and from one second on hours, minutes and seconds,
  // with trailing zeros of the fraction dropped. Once a larger unit appears the smaller ones stay
  // even at zero: 3'600'500'000'000 ns is 1h0m0.5s. The LLONG_MIN row guards the sign: its
  // magnitude, ending in 808, is one more than the type can hold, so plain negation would
  // overflow.
  const DurationCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {12'500, "12.5\u00b5s"},
      {13'390, "13.39\u00b5s"},
      {1'001, "1.001\u00b5s"},
      {100'010, "100.01\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'234'567, "1.234567ms"},
      {1'000'010, "1.00001ms"},
      {1'200'000, "1.2ms"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {10'000'000'100, "10.0000001s"},
      {2'000'000'000, "2s"},
      {59'999'999'999, "59.999999999s"},
      {90'000'000'000, "1m30s"},
      {7'200'000'000'000, "2h0m0s"},
      {3'600'500'000'000, "1h0m0.5s"},
      {-1'500'000, "-1.5ms"},
      {-999, "-999ns"},
      {-90'000'000'000, "-1m30s"},
      {LLONG_MIN, "-2562047h47m16.854775808s"},
      {LLONG_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    logging::Buffer out;
    logging::AppendDuration(out, c.nanoseconds);
    EXPECT_EQ(out.View(), c.text) << c.nanoseconds;
  }
}

struct SecondsCase {
  std::int64_t nanoseconds;
  const char* text;
};

TEST(LoggingSeconds, ShortestDigitsWithoutExponent) {
  // The number is the double that nanoseconds / 1e9 gives, written with the fewest digits that
  // read back to it. Around kTime neighbouring doubles lie 2^-22 s apart, about 238 ns, so
  // 1652448475101254700 needs just seven decimals: 1652448475.1012547.
  const SecondsCase cases[] = {
      {0, "0"},
      {5, "0.000000005"},
      {1, "0.000000001"},
      {1'234'567, "0.001234567"},
      {2'000'000'000, "2"},
      {-1'500'000'000, "-1.5"},
      {kTime, "1652448475.1012547"},
      {1652448476480316900, "1652448476.4803169"},
      {LLONG_MAX, "9223372036.854776"},
  };
  for (const auto& c : cases) {
    logging::Buffer out;
    logging::AppendSeconds(out, c.nanoseconds);
    EXPECT_EQ(out.View(), c.text) << c.nanoseconds;
  }
}

TEST(LoggingSeconds, SameDigitsAsTheShortestFixedConversion) {
  // Across magnitudes and both signs, against the standard library's shortest fixed form.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  // 134217728 s is 2^27 s, where the gap between neighbouring doubles grows from 2^-26 to 2^-25,
  // so the fewest digits can change there; 10^15 ns is the step from six to seven digits of whole
  // seconds.
  std::vector<std::int64_t> values = {999'999'999'999'999,
                                      1'000'000'000'000'000,
                                      -1'000'000'000'000'001,
                                      LLONG_MIN,
                                      LLONG_MAX - 1,
                                      134217728'000'000'000,
                                      134217727'999'999'999,
                                      kTime,
                                      -kTime,
                                      1652448475'000'000'000,
                                      1652448475'999'999'999};
  // Clock readings: every nanosecond of a stretch, and a spread over the years around now.
  for (std::int64_t ns = kTime; ns < kTime + 5000; ++ns) values.push_back(ns);
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Choosing the number of digits first gives small magnitudes as much weight as large ones. The
    // largest limit, 10^19, still fits 64 unsigned bits.
    int digits = 1 + static_cast<int>(state % 19);
    std::uint64_t limit = 1;
    for (int d = 0; d < digits; ++d) limit *= 10;
    // The shift clears the top bit, so the value fits a signed 64-bit integer and can be negated
    // even when the limit is 10^19.
    auto value = static_cast<std::int64_t>((state >> 1) % limit);
    values.push_back(i % 2 == 0 ? value : -value);
    values.push_back(kTime + static_cast<std::int64_t>(state % 400'000'000'000'000'000) -
                     200'000'000'000'000'000);
  }
  for (std::int64_t value : values) {
    char expected[400];
    auto end = std::to_chars(expected,
                             expected + sizeof expected,
                             static_cast<double>(value) / 1e9,
                             std::chars_format::fixed)
                   .ptr;
    logging::Buffer out;
    logging::AppendSeconds(out, value);
    ASSERT_EQ(out.View(), std::string_view(expected, static_cast<std::size_t>(end - expected)))
        << value;
  }
}

TEST(LoggingSeconds, CurrentTimeReadsBackExactly) {
  std::int64_t now = logging::SystemClock();
  logging::Buffer buffer;
  logging::AppendSeconds(buffer, now);
  std::string out(buffer.View());
  EXPECT_EQ(out.find_first_not_of("0123456789."), std::string::npos) << out;
  EXPECT_EQ(std::strtod(out.c_str(), nullptr), static_cast<double>(now) / 1e9) << out;
  // One digit fewer no longer reads back: the digits are the fewest.
  std::string shorter = out.substr(0, out.size() - 1);
  if (shorter.back() != '.') {
    EXPECT_NE(std::strtod(shorter.c_str(), nullptr), static_cast<double>(now) / 1e9) << out;
  }
}

struct StringCase {
  std::string_view input;
  std::string_view json;  // without the quotes
};

TEST(LoggingJSONString, Escapes) {
  using namespace std::string_view_literals;
  const StringCase cases[] = {
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x01\x1f\x08\x0c", "\\u0001\\u001f\\u0008\\u000c"},
      {"nul\0byte"sv, "nul\\u0000byte"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"bad\xff", "bad\\ufffd"},
      {"\x80x", "\\ufffdx"},
      {"cut \xc3", "cut \\ufffd"},
      {"cut \xe2\x82", "cut \\ufffd\\ufffd"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xc3\"", "\\ufffd\\\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    logging::Buffer out;
    logging::AppendJSONString(out, c.input);
    EXPECT_EQ(out.View(), "\"" + std::string(c.json) + "\"") << c.input;
  }
}

TEST(LoggingJSONString, EscapesAtEveryPosition) {
  // Texts are checked a word at a time: a byte that needs care must be found wherever it is.
  const StringCase specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"\x80", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\x7f", "\x7f"},
  };
  for (const auto& special : specials) {
    // Short texts (down to the special alone) and long ones, the special at every position.
    for (std::size_t length = 0; length <= 24; ++length) {
      // length counts the filler alone, so at == length puts the special last, where a multi-byte
      // sequence ends with the text and nothing may be read past it.
      for (std::size_t at = 0; at <= length; ++at) {
        std::string input =
            std::string(at, 'a') + std::string(special.input) + std::string(length - at, 'b');
        std::string json =
            std::string(at, 'a') + std::string(special.json) + std::string(length - at, 'b');
        logging::Buffer out;
        logging::AppendJSONString(out, input);
        EXPECT_EQ(out.View(), "\"" + json + "\"")
            << special.json << " at " << at << " of " << length;
      }
    }
  }
  std::string huge(10000, 'x');
  huge[5000] = '\t';
  logging::Buffer out;
  logging::AppendJSONString(out, huge);
  EXPECT_EQ(out.View(), "\"" + huge.substr(0, 5000) + "\\t" + huge.substr(5001) + "\"");
}

TEST(LoggingJSONString, SameBytesAsTheSharedRules) {
  // The fast escaper is a copy of the cold paths' one for speed: both must write the same bytes
  // for every short sequence, bare and inside texts long enough for the block-wise checks.
  auto same = [](const std::string& input) {
    logging::Buffer out;
    logging::AppendJSONString(out, input);
    // A failed ASSERT leaves just this lambda, so the sweep goes on and reports each differing
    // sequence.
    ASSERT_EQ(out.View(), strings::JSONString(input)) << input;
  };
  // A pair between these starts at offset 17 and the text is 28 bytes long, so the bytes to escape
  // lie past the first 16-byte block.
  const std::string before(17, 'a');
  const std::string after(9, 'b');
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
      same(pair);
      same(before + pair + after);
    }
  }
  // Longer sequences: every lead byte from 0xE0 up, with continuations at and around the edges.
  const unsigned char edges[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (int lead = 0xE0; lead < 256; ++lead) {
    // The edge bytes lie on both sides of the limits UTF-8 sets for a second byte: 0x9f and 0xa0
    // matter after 0xE0 and 0xED, 0x8f and 0x90 after 0xF0 and 0xF4, 0x7f/0x80 and 0xbf/0xc0 after
    // the other leads. 0xED 0xa0 would begin a surrogate, 0xF4 0x90 a code point above U+10FFFF.
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        const std::string three = {
            static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)};
        same(three);
        for (unsigned char d : edges) same(before + three + static_cast<char>(d) + after);
      }
    }
  }
}

struct CallerCase {
  const char* path;
  unsigned line;
  const char* text;
};

TEST(LoggingCaller, LastTwoPathComponents) {
  // The text starts after the second slash from the end. With a single slash, as in "/logger.cpp",
  // there is no such place and the path stays whole, slash included.
  const CallerCase cases[] = {
      {"/work/main/src/server/logger.cpp", 32, "server/logger.cpp:32"},
      {"src/server/logger.cpp", 69, "server/logger.cpp:69"},
      {"server/logger.cpp", 1, "server/logger.cpp:1"},
      {"/logger.cpp", 3, "/logger.cpp:3"},
      {"logger.cpp", 7, "logger.cpp:7"},
  };
  for (const auto& c : cases) {
    logging::Buffer out;
    logging::AppendCaller(out, c.path, c.line);
    EXPECT_EQ(out.View(), c.text) << c.path;
  }
}

// Sets TZ for one test and puts the old value back.
class TimeZone : public ::testing::Test {
 protected:
  void SetZone(const char* zone) { zone_.Set(zone); }

 private:
  // GoogleTest builds a new fixture for each test, so the old TZ is saved before the test body and
  // restored after it, even when an assertion ends the body early.
  logtest::ScopedTimeZone zone_;
};

struct TimeCase {
  const char* zone;
  std::int64_t nanoseconds;
  const char* text;
};

TEST_F(TimeZone, LocalTimeWithOffsetAndCutMilliseconds) {
  // POSIX zone texts count west as positive, so XST-2 prints +0200 and XST+5:30 prints -0530;
  // offset zero prints Z. Milliseconds are cut, not rounded, or 55.9999 s would print as the next
  // second, and before 1970 the cut goes down: -1 ns is 23:59:59.999 of the day before. In the
  // last two rows summer time runs from the last Sunday of March to the last of October, so the
  // same zone gives +0200 in May and +0100 in January.
  const TimeCase cases[] = {
      {"UTC0", kTime, "2022-05-13T13:27:55.101Z"},
      {"XST-2", kTime, "2022-05-13T15:27:55.101+0200"},
      {"XST+5:30", kTime, "2022-05-13T07:57:55.101-0530"},
      {"XST-2", 1652448475999900000, "2022-05-13T15:27:55.999+0200"},
      {"UTC0", 1652448475999999999, "2022-05-13T13:27:55.999Z"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
      {"XST-1XDT,M3.5.0,M10.5.0/3", kTime, "2022-05-13T15:27:55.101+0200"},
      {"XST-1XDT,M3.5.0,M10.5.0/3", 1640995200000000000, "2022-01-01T01:00:00.000+0100"},
  };
  std::uint64_t zoneKey = 1000;
  for (const auto& c : cases) {
    SetZone(c.zone);
    logging::Buffer out;
    logging::AppendLocalTime(out, c.nanoseconds, ++zoneKey);
    EXPECT_EQ(out.View(), c.text) << c.zone << " " << c.nanoseconds;
  }
  logging::Buffer utc;
  logging::AppendUTCTime(utc, kTime);
  EXPECT_EQ(utc.View(), "2022-05-13T13:27:55.101Z");
}

struct RecordCase {
  const char* name;
  logging::Entry entry;
  const char* console;
  const char* json;
};

const Field kEveryType[] = {
    logging::Int("status", 200),
    logging::Text("request-id", "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30"),
    logging::Duration("took", std::chrono::nanoseconds(1'234'567)),
    logging::Int("measure.latency", -7),
    logging::Text("text", "line\nbreak \"q\""),
};

// A key written as a literal is checked at compile time; any other key when it is encoded.
static_assert(logging::Int("status", 1).plainKey);
static_assert(!logging::Int("quo\"te", 1).plainKey);
static_assert(!logging::Text("caf\xc3\xa9", "").plainKey);
// The key needs no escape here either, but a string_view is not examined at compile time, so it is
// left unmarked and the encoder must check it.
static_assert(!logging::Duration(std::string_view("took"), std::chrono::nanoseconds(1)).plainKey);

const std::string kRuntimeKey = "run\ttime";
const Field kKeysToEscape[] = {
    logging::Int("quo\"te", 1),
    logging::Int(std::string_view(kRuntimeKey), 2),
    logging::Int("plain", 3),
};

TEST_F(TimeZone, RecordsInBothEncodings) {
  SetZone("UTC0");
  // The encodings differ in more than layout. The console writes the message and stack raw and a
  // duration as quoted text, "1.234567ms"; JSON escapes message and stack and writes the same
  // duration as seconds, 0.001234567. A part with nothing in it leaves no trace: no fields means
  // no braces in the console, and no caller means neither a column nor a "caller" key.
  const RecordCase cases[] = {
      {"fields of every type",
       {logging::Level::kInfo,
        kTime,
        "request completed",
        "/src/server/logger.cpp",
        69,
        kEveryType,
        {}},
       "2022-05-13T13:27:55.101Z\tINFO\tserver/logger.cpp:69\trequest completed\t{\"status\": 200, "
       "\"request-id\": \"3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30\", \"took\": \"1.234567ms\", "
       "\"measure.latency\": -7, \"text\": \"line\\nbreak \\\"q\\\"\"}\n",
       "{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":\"server/logger.cpp:69\","
       "\"msg\":\"request completed\",\"status\":200,\"request-id\":\"3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30\","
       "\"took\":0.001234567,\"measure.latency\":-7,\"text\":\"line\\nbreak \\\"q\\\"\"}\n"},
      {"no fields, raw message in the console",
       {logging::Level::kInfo, kTime, "init 100% \"dev\"\nlogger", "a/b/c.cpp", 1, {}, {}},
       "2022-05-13T13:27:55.101Z\tINFO\tb/c.cpp:1\tinit 100% \"dev\"\nlogger\n",
       "{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":\"b/c.cpp:1\","
       "\"msg\":\"init 100% \\\"dev\\\"\\nlogger\"}\n"},
      {"stack",
       {logging::Level::kError,
        kTime,
        "server error x",
        "s/serve.cpp",
        9,
        {},
        "f()\n\t/s/serve.cpp:9\nmain\n\t/s/main.cpp:3"},
       "2022-05-13T13:27:55.101Z\tERROR\ts/serve.cpp:9\tserver error x\nf()\n\t/s/serve.cpp:9\nmain\n\t/s/main.cpp:3\n",
       "{\"level\":\"error\",\"ts\":1652448475.1012547,\"caller\":\"s/serve.cpp:9\",\"msg\":\"server error x\","
       "\"stacktrace\":\"f()\\n\\t/s/serve.cpp:9\\nmain\\n\\t/s/main.cpp:3\"}\n"},
      {"no caller",
       {logging::Level::kWarn, kTime, "m", {}, 0, {}, {}},
       "2022-05-13T13:27:55.101Z\tWARN\tm\n",
       "{\"level\":\"warn\",\"ts\":1652448475.1012547,\"msg\":\"m\"}\n"},
      {"keys that need escapes, from a literal and from a runtime text",
       {logging::Level::kInfo, kTime, "m", "a/b.cpp", 5, kKeysToEscape, {}},
       "2022-05-13T13:27:55.101Z\tINFO\ta/b.cpp:5\tm\t{\"quo\\\"te\": 1, \"run\\ttime\": 2, \"plain\": 3}\n",
       "{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":\"a/b.cpp:5\",\"msg\":\"m\","
       "\"quo\\\"te\":1,\"run\\ttime\":2,\"plain\":3}\n"},
      {"caller path that needs escapes",
       {logging::Level::kDebug, kTime, "m", "/x/we\"ird/f.cpp", 2, {}, {}},
       "2022-05-13T13:27:55.101Z\tDEBUG\twe\"ird/f.cpp:2\tm\n",
       "{\"level\":\"debug\",\"ts\":1652448475.1012547,\"caller\":\"we\\\"ird/f.cpp:2\",\"msg\":\"m\"}\n"},
  };
  for (const auto& c : cases) {
    logging::Buffer console;
    logging::EncodeConsole(console, c.entry, 1);
    EXPECT_EQ(console.View(), c.console) << c.name;
    logging::Buffer json;
    logging::EncodeJSON(json, c.entry);
    EXPECT_EQ(json.View(), c.json) << c.name;
  }
}

// Fields whose keys and texts are long, or that are many, are written piece by piece rather
// than in room made for all of them at once: the same bytes either way, every type and escape
// included, held to the shared JSON rules.
TEST_F(TimeZone, LongAndManyFieldsInBothEncodings) {
  SetZone("UTC0");
  // The long text mixes a tab, a quote, a valid two-byte character and the bad byte 0xff between
  // plain runs, so bulk copying and escaping have to alternate within one value.
  const std::string longText = std::string(3000, 'a') + "\t\"\xc3\xa9\xff" + std::string(2000, 'b');
  const std::string longKey = std::string(4100, 'k') + "\"";
  std::vector<Field> longOnes = {
      logging::Int("status", 404),
      logging::Text("text", longText),
      logging::Duration("took", std::chrono::nanoseconds(13'390)),
      logging::Int(std::string_view(longKey), -5),
      logging::Text("short", "x\ny"),
  };
  std::vector<Field> many;
  // A thousand fields with the same key: repeats are neither merged nor reordered.
  for (int i = 0; i < 1000; ++i) many.push_back(logging::Int("n", i));
  for (const std::vector<Field>* fields : {&longOnes, &many}) {
    std::string console;
    std::string json;
    for (const Field& f : *fields) {
      std::string value;
      std::string seconds;
      switch (f.type) {
        case Field::Type::kInt: value = seconds = std::to_string(f.number); break;
        case Field::Type::kText: value = seconds = strings::JSONString(f.text); break;
        // The texts are fixed for 13'390 ns, the one duration in the lists; another duration would
        // need its own pair.
        case Field::Type::kDuration:
          value = "\"13.39\u00b5s\"";
          seconds = "0.00001339";
          break;
      }
      console += (console.empty() ? "" : ", ") + strings::JSONString(f.key) + ": " + value;
      json += "," + strings::JSONString(f.key) + ":" + seconds;
    }
    logging::Entry entry{logging::Level::kInfo, kTime, "m", "a/b.cpp", 5, *fields, {}};
    logging::Buffer out;
    logging::EncodeConsole(out, entry, 1);
    EXPECT_EQ(out.View(), "2022-05-13T13:27:55.101Z\tINFO\ta/b.cpp:5\tm\t{" + console + "}\n")
        << fields->size() << " fields";
    logging::Buffer outJSON;
    logging::EncodeJSON(outJSON, entry);
    EXPECT_EQ(
        outJSON.View(),
        "{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":\"a/b.cpp:5\",\"msg\":\"m\"" +
            json + "}\n")
        << fields->size() << " fields";
  }
}

// Keys and messages known to need no escapes are copied as they are, by a way that depends on
// their length: every length from none to past the longest short copy, with no two bytes alike,
// so that a byte copied from the wrong place shows.
TEST_F(TimeZone, PlainTextsOfEveryLengthAreCopiedWhole) {
  SetZone("UTC0");
  const std::string kDistinct = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN";
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string text = kDistinct.substr(0, length);
    const std::string key = length == 0 ? "k" : text;
    // Built by hand, because a key from a runtime string would be left unmarked by the helpers, as
    // with the string_view key above; the true claims that it needs no escape, which holds for
    // letters and digits.
    const Field fields[] = {{key, Field::Type::kInt, true, 1, {}}};
    logging::Entry entry{logging::Level::kInfo, kTime, text, "a/b.cpp", 5, fields, {}};
    // Promises that the message needs no escape, so it may be copied as it is.
    entry.plainMessage = true;
    logging::Buffer console;
    logging::EncodeConsole(console, entry, 1);
    EXPECT_EQ(console.View(),
              "2022-05-13T13:27:55.101Z\tINFO\ta/b.cpp:5\t" + text + "\t{\"" + key + "\": 1}\n")
        << length;
    logging::Buffer json;
    logging::EncodeJSON(json, entry);
    EXPECT_EQ(json.View(),
              "{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":\"a/b.cpp:5\",\"msg\":\"" +
                  text + "\",\"" + key + "\":1}\n")
        << length;
  }
}

TEST(LoggingLevel, TextsInBothCases) {
  struct {
    logging::Level level;
    const char* lower;
    const char* upper;
  } cases[] = {
      {logging::Level::kDebug, "debug", "DEBUG"},
      {logging::Level::kInfo, "info", "INFO"},
      {logging::Level::kWarn, "warn", "WARN"},
      {logging::Level::kError, "error", "ERROR"},
      {logging::Level::kDPanic, "dpanic", "DPANIC"},
      {logging::Level::kPanic, "panic", "PANIC"},
      {logging::Level::kFatal, "fatal", "FATAL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::LevelText(c.level, false), c.lower);
    EXPECT_EQ(logging::LevelText(c.level, true), c.upper);
  }
}

}  // namespace

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// The reference for the next test: std::to_chars without a precision gives the shortest fixed
// digits that read back to the same double. The division in double belongs to the expected result,
// since AppendSeconds has to match its rounding.
std::string shortestFixed(std::int64_t nanoseconds) {
  char text[400];
  auto end = std::to_chars(text,
                           text + sizeof text,
                           static_cast<double>(nanoseconds) / 1e9,
                           std::chars_format::fixed)
                 .ptr;
  return std::string(text, end);
}

TEST(LoggingSeconds, EdgesOfTheFastPaths) {
  std::vector<std::int64_t> values;
  // Exact halves between two candidates of the finest grid (fractions odd / 2^t), whole numbers
  // and those just below that round up into the next one, on both sides of each range edge.
  for (std::int64_t whole : {std::int64_t{1'000'000},
                             std::int64_t{4'194'303},
                             std::int64_t{4'194'304},
                             std::int64_t{134'217'727},
                             std::int64_t{134'217'728},
                             std::int64_t{1'652'448'475},
                             std::int64_t{2'147'483'647},
                             std::int64_t{2'147'483'648},
                             std::int64_t{8'589'934'591},
                             std::int64_t{9'223'372'035}}) {
    // 1'953'125 ns is 1/512 s, so each value is whole plus an odd number of 512ths, which a double
    // holds exactly at these sizes: odd = 3 adds 5'859'375 ns. 9'223'372'035 is one second below
    // the largest whole second of the type, so no sum here overflows.
    for (std::int64_t odd = 1; odd < 512; odd += 2)
      values.push_back(whole * kSecond + odd * 1'953'125);
    for (std::int64_t below : {0, 1, 2, 3, 50, 99, 100, 999, 1000, 9999, 60'000, 99'999'999}) {
      values.push_back(whole * kSecond - below);
      values.push_back(whole * kSecond + below);
    }
  }
  // Goes over a copy, because push_back may reallocate values and invalidate the iterators of a
  // loop over it.
  for (std::int64_t value : std::vector<std::int64_t>(values)) values.push_back(-value);
  for (std::int64_t value : values) {
    logging::Buffer out;
    logging::AppendSeconds(out, value);
    ASSERT_EQ(out.View(), shortestFixed(value)) << value;
  }
}

TEST(LoggingRecordNumbers, IntegersOfEveryWidth) {
  std::vector<std::int64_t> values = {0, LLONG_MIN, LLONG_MAX};
  // p runs over the powers of ten up to 10^17; the bound keeps p * 10 within the type. For p = 100
  // the values are 100, 99, 199 and 999, so each digit count up to 18 is met at its ends, and the
  // two LLONG values add the 19-digit case.
  for (std::int64_t p = 1; p <= LLONG_MAX / 10; p *= 10) {
    for (std::int64_t v : {p, p - 1, 2 * p - 1, 9 * p + (p - 1)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (std::int64_t value : values) {
    const Field fields[] = {logging::Int("n", value)};
    logging::Entry entry{logging::Level::kInfo, 0, "m", {}, 0, fields, {}};
    logging::Buffer out;
    logging::EncodeJSON(out, entry);
    EXPECT_EQ(out.View(),
              "{\"level\":\"info\",\"ts\":0,\"msg\":\"m\",\"n\":" + std::to_string(value) + "}\n");
  }
}

TEST(LoggingJSONString, EscapesAcrossBlocks) {
  // Texts are checked 16 and 8 bytes at a time with overlapping loads at their ends: each byte
  // at the edge of a class, at every position of texts spanning several blocks.
  const StringCase specials[] = {
      {"\x1f", "\\u001f"},
      {"\x00", "\\u0000"},
      {"\x80", "\\ufffd"},
      {"\xff", "\\ufffd"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& special : specials) {
    // The literal "\x00" turns into an empty string_view, because its length is counted up to the
    // first NUL; the row is given its one zero byte here.
    std::string input1(special.input.empty() ? std::string(1, '\0') : std::string(special.input));
    // Takes up where the sweep to 24 stopped; 50 bytes of filler span three 16-byte blocks and a
    // tail.
    for (std::size_t length = 25; length <= 50; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string input = std::string(at, 'a') + input1 + std::string(length - at, 'b');
        std::string json =
            std::string(at, 'a') + std::string(special.json) + std::string(length - at, 'b');
        logging::Buffer out;
        logging::AppendJSONString(out, input);
        ASSERT_EQ(out.View(), "\"" + json + "\"")
            << special.json << " at " << at << " of " << length;
      }
    }
  }
}

}  // namespace
