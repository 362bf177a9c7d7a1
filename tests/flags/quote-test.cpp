/*
 * Checks the decoding of double-quoted literals with one table of expected bytes and one of inputs
 * that must give no value.
 */
#include <lumaris/flags/quote.h>

#include <gtest/gtest.h>

namespace {

TEST(Unquote, DecodesLiterals) {
  struct {
    std::string in;
    // A std::string, because a decoded text may hold a zero byte: `\101\000\377` gives three
    // bytes, and a C string would stop after the first.
    std::string out;
  } cases[] = {
      {R"("")", ""},
      {R"("a b")", "a b"},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"("\\ \"")", "\\ \""},
      {R"("\x41\x7a\xff")", "Az\xff"},
      {R"("\101\000\377")", std::string("A\0\xff", 3)},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\U0001F600")", "\xf0\x9f\x98\x80"},
      {R"("\U0010FFFF")", "\xf4\x8f\xbf\xbf"},
      {"\"\xc3\xa9 raw\"", "\xc3\xa9 raw"},
      {"\"tab\tinside\"", "tab\tinside"},
  };
  for (const auto& c : cases) {
    auto got = flags::Unquote(c.in);
    // Stops the test here, as the next line may not dereference an empty result.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

// Octal `\400` is 256, too large for a byte.
TEST(Unquote, RejectsMalformedLiterals) {
  const char* cases[] = {
      R"(")",
      R"("a)",
      R"(a")",
      R"("a"b")",
      "\"a\nb\"",
      R"("\")",
      R"("\q")",
      R"("\'")",
      R"("\x4")",
      R"("\xg0")",
      R"("\1")",
      R"("\12")",
      R"("\400")",
      R"("\18")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\uD800")",
      R"("\U00110000")",
      R"("\U0000DFFF")",
      R"("abc\")",
      "",
      "x",
  };
  for (const char* c : cases) EXPECT_FALSE(flags::Unquote(c).has_value()) << c;
}

}  // namespace
