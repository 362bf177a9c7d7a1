#include <lumaris/strings/utf8.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct LengthCase {
  std::string text;
  std::size_t length;  // of the sequence at text[0]
  char32_t value;      // when length is not 0
};

TEST(StringsUtf8, LengthAndValueOfTheSequenceAtTheStart) {
  const LengthCase cases[] = {
      {"a", 1, U'a'},
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9x", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbd", 3, 0xFFFD},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      // Stray continuation bytes and leads that start nothing.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      // Overlong forms (some copies once took these, or 5-byte leads, as characters).
      {"\xc0\xaf", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\xaf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      // Surrogates and values past U+10FFFF.
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      // Cut short, or a continuation byte missing.
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3\"", 0, 0},
      {"\xe2\x28\xa1", 0, 0},
      {"\xf0\x9f\x28\x80", 0, 0},
  };
  for (const LengthCase& c : cases) {
    EXPECT_EQ(strings::Utf8Length(c.text, 0), c.length) << c.text;
    if (c.length != 0) {
      EXPECT_EQ(strings::DecodeUtf8(c.text, 0, c.length), c.value) << c.text;
    }
  }
}

TEST(StringsUtf8, LooksOnlyAtTheTextFromTheGivenPosition) {
  const std::string text = "a\xc3\xa9\xe2\x82";
  EXPECT_EQ(strings::Utf8Length(text, 1), 2u);
  EXPECT_EQ(strings::Utf8Length(text, 2), 0u);  // a continuation byte
  EXPECT_EQ(strings::Utf8Length(text, 3), 0u);  // the text ends inside the sequence
}

TEST(StringsUtf8, AppendsWhatItDecodesBack) {
  for (char32_t c : {U'\0',
                     U'a',
                     U'\x7f',
                     U'\x80',
                     U'\xe9',
                     U'\x7ff',
                     U'\x800',
                     U'\x20ac',
                     U'\xfffd',
                     U'\xffff',
                     U'\x10000',
                     U'\x1f600',
                     U'\x10ffff'}) {
    std::string out = "x";
    strings::AppendUtf8(out, c);
    const std::size_t length = strings::Utf8Length(out, 1);
    EXPECT_EQ(length, out.size() - 1) << static_cast<unsigned>(c);
    EXPECT_EQ(strings::DecodeUtf8(out, 1, length), c);
  }
}

}  // namespace
