/*
 * Checks how 16 random bytes become a version 4 UUID and its 36-character text. The formatting
 * tests feed fixed bytes to FormatTo, the generator tests read real identifiers back through
 * parseText, and the scripted tests swap in a random source that fails or returns short reads.
 * That source works on file-level variables, so script, scriptPos and requested must be set anew
 * before each scripted draw.
 */
#include <lumaris/server/request-id.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace server {
namespace {

// The text form as the request-id stage writes it.
std::string textOf(const RequestUUID& id) {
  // FormatTo receives a bare pointer and no length, so the buffer must already have its full size.
  std::string text(RequestUUID::kTextSize, '\0');
  id.FormatTo(text.data());
  return text;
}

// Decodes the canonical text form back to bytes; fails the test on any malformed character.
std::array<std::uint8_t, 16> parseText(const std::string& text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t b = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ADD_FAILURE() << "not a lower-case hex digit: '" << c << "'";
    return 0;
  };
  // Expects text that has passed expectCanonical: dashes are skipped wherever they stand, and
  // digits are taken in pairs, so "3f" gives 3 << 4 | 15 = 0x3f.
  for (std::size_t i = 0; i < text.size() && b < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    out[b++] = static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    i += 2;
  }
  // Text that is too short leaves b below 16; without this check the missing bytes would pass as
  // zeros.
  EXPECT_EQ(b, 16u);
  return out;
}

void expectCanonical(const std::string& text) {
  ASSERT_EQ(text.size(), 36u) << text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-') << text;
    } else {
      EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << text;
    }
  }
  // Index 14 opens the third group and index 19 the fourth. The top two bits of that byte are 10,
  // which leaves 8, 9, a or b as its first digit.
  EXPECT_EQ(text[14], '4') << "13th digit is the version: " << text;
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos)
      << "17th digit is the variant: " << text;
}

// Every byte value in every place gives its two digits where the text form puts them.
TEST(RequestUUIDTest, EveryByteInEveryPlace) {
  // Offset of the first digit of each byte. The step is 2, or 3 across a dash: byte 3 sits at 6
  // and byte 4 at 9.
  static constexpr std::size_t kAt[] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t place = 0; place < 16; ++place) {
    for (int b = 0; b < 256; ++b) {
      RequestUUID id;
      // A non-zero filler makes a digit written to the wrong place visible in its neighbours.
      id.bytes.fill(0x5a);
      id.bytes[place] = static_cast<std::uint8_t>(b);
      std::string want = "5a5a5a5a-5a5a-5a5a-5a5a-5a5a5a5a5a5a";
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", b);
      want.replace(kAt[place], 2, digits);
      ASSERT_EQ(textOf(id), want) << "byte " << b << " in place " << place;
    }
  }
}

TEST(RequestUUIDTest, TextFormOfKnownBytes) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    const char* text;
  };
  // The bytes eight to a row.
  // clang-format off
  const Case cases[] = {
      {{}, "00000000-0000-0000-0000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {{0x3f, 0x2a, 0x9c, 0x4e, 0x1b, 0x7d, 0x4c, 0x8e,
        0x9a, 0x05, 0x6d, 0x2e, 0x8b, 0x1f, 0x7c, 0x30},
       "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
        0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe},
       "01234567-89ab-cdef-1032-547698badcfe"},
  };
  // clang-format on
  for (const auto& c : cases) {
    RequestUUID id{c.bytes};
    // Four spare characters show that FormatTo neither writes past 36 nor adds a terminating zero.
    std::string formatted(40, '#');
    id.FormatTo(formatted.data());
    EXPECT_EQ(formatted, std::string(c.text) + "####") << "exactly 36 characters written";
  }
}

TEST(RequestUUIDTest, FreshIdentifiersAreVersionFourVariantOneAndTheirTextMatchesTheBytes) {
  for (int i = 0; i < 200; ++i) {
    const RequestUUID id = NewRequestUUID();
    EXPECT_EQ(id.bytes[6] >> 4, 0x4);
    EXPECT_EQ(id.bytes[8] >> 6, 0x2);
    const std::string text = textOf(id);
    expectCanonical(text);
    EXPECT_EQ(parseText(text), id.bytes) << text;
  }
}

TEST(RequestUUIDTest, EveryRandomBitTakesBothValuesAndIdentifiersDoNotRepeat) {
  std::array<std::uint8_t, 16> seenOne{}, seenZero{};
  std::set<std::string> texts;
  // A free bit that showed one value in 2000 fair draws would be a chance of 1 in 2^1999, so a
  // failure here means a stuck bit, not bad luck.
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    const RequestUUID id = NewRequestUUID();
    for (std::size_t b = 0; b < 16; ++b) {
      seenOne[b] |= id.bytes[b];
      seenZero[b] |= static_cast<std::uint8_t>(~id.bytes[b]);
    }
    EXPECT_TRUE(texts.insert(textOf(id)).second) << "repeated identifier " << textOf(id);
  }
  for (std::size_t b = 0; b < 16; ++b) {
    // Only the version nibble of byte 6 and the variant bits of byte 8 are fixed.
    const std::uint8_t fixed = b == 6 ? 0xf0 : b == 8 ? 0xc0 : 0x00;
    // A bit is set in both masks when it was seen as 1 and as 0. Byte 6 must give 0x0f and byte 8
    // 0x3f; the other bytes give 0xff.
    EXPECT_EQ(seenOne[b] & seenZero[b], static_cast<std::uint8_t>(~fixed)) << "byte " << b;
  }
}

// A scripted random source: each step either fails with an errno or hands out up to n bytes.
struct Step {
  int error;         // 0: success
  std::size_t size;  // bytes handed out on success (capped at the request)
  std::uint8_t fill;
};
// Kept at file level because the source is a plain function pointer with no room for a context.
std::vector<Step> script;
std::size_t scriptPos;
std::vector<std::size_t> requested;

// Has the parameters and results of getrandom: the number of bytes filled, or -1 with errno set. A
// call beyond the script fails with EIO, so a reader that asks too often gets an error instead of
// looping.
ssize_t scriptedSource(void* buffer, std::size_t size, unsigned int) {
  requested.push_back(size);
  if (scriptPos >= script.size()) {
    errno = EIO;
    return -1;
  }
  const Step step = script[scriptPos++];
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  const std::size_t n = std::min(size, step.size);
  std::memset(buffer, step.fill, n);
  return static_cast<ssize_t>(n);
}

class ScriptedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scriptPos = 0;
    requested.clear();
    // The replaced source is kept and put back in TearDown, so later tests do not draw from the
    // script.
    previous_ = SetRandomSource(&scriptedSource);
  }
  void TearDown() override { SetRandomSource(previous_); }

 private:
  RandomSource previous_ = nullptr;
};

TEST_F(ScriptedSourceTest, InterruptedAndShortReadsAreResumedUntilSixteenBytes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::size_t> wantRequests;
    const char* wantText;
  };
  // In the short-read case 5 + 7 bytes leave 4, and the last step is capped to that. Byte 6 then
  // goes from 0x22 to 0x42 and byte 8 from 0x22 to 0xa2 as version and variant are set. After
  // EINTR the same amount is asked for again.
  const Case cases[] = {
      {"one full read", {{0, 16, 0xff}}, {16}, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"interrupted first",
       {{EINTR, 0, 0}, {0, 16, 0x00}},
       {16, 16},
       "00000000-0000-4000-8000-000000000000"},
      {"short reads",
       {{0, 5, 0x11}, {0, 7, 0x22}, {0, 16, 0x33}},
       {16, 11, 4},
       "11111111-1122-4222-a222-222233333333"},
      {"interrupted between short reads",
       {{0, 8, 0xaa}, {EINTR, 0, 0}, {0, 8, 0x55}},
       {16, 8, 8},
       "aaaaaaaa-aaaa-4aaa-9555-555555555555"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.steps;
    scriptPos = 0;
    requested.clear();
    EXPECT_EQ(textOf(NewRequestUUID()), c.wantText);
    EXPECT_EQ(requested, c.wantRequests);
  }
}

TEST_F(ScriptedSourceTest, AFailingSourceThrowsSystemErrorWithItsErrno) {
  for (int error : {EIO, ENOSYS, EFAULT}) {
    // Three bytes arrive before the error, so a half-filled identifier must be given up, not
    // returned.
    script = {{0, 3, 0x01}, {error, 0, 0}};
    scriptPos = 0;
    try {
      NewRequestUUID();
      ADD_FAILURE() << "no exception for errno " << error;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), error);
      EXPECT_EQ(e.code().category(), std::system_category());
    }
  }
}

TEST_F(ScriptedSourceTest, ResettingTheSourceBringsBackTheSystemSource) {
  SetRandomSource(nullptr);
  script = {};
  const RequestUUID a = NewRequestUUID();
  const RequestUUID b = NewRequestUUID();
  // An empty list proves that the scripted source was not called.
  EXPECT_TRUE(requested.empty());
  EXPECT_NE(a.bytes, b.bytes);
}

}  // namespace
}  // namespace server
