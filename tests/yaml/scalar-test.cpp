// The scalar rules behind the decoder: which tag a plain scalar resolves to (shown in type
// faults), Base64 of "!!binary", and the quoted and shortened forms used in fault messages.
#include <gtest/gtest.h>

#include <lumaris/yaml/scalar.h>

namespace {

// Integers reach from -9223372036854775808 to 18446744073709551615, and one step beyond either end
// gives a float. With a plus sign the upper value is a float already. A leading 0 means octal, so
// "017" is an integer, but "08080" has an 8 in it and falls through to float.
TEST(YamlScalar, PlainTags) {
  struct Case {
    const char* value;
    const char* tag;
  };
  // Words count only in certain spellings: "NULL" is null, "nULL" a string. A float too large to
  // hold, "1e999", becomes a string, while the tiny "1e-999" stays a float. Dates must exist in
  // the calendar: 29 February is accepted for 2000 but not for 2001.
  const Case cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"true", "!!bool"},
      {"FALSE", "!!bool"},
      {"yes", "!!str"},
      {"on", "!!str"},
      {"80", "!!int"},
      {"-80", "!!int"},
      {"+80", "!!int"},
      {"0x1F90", "!!int"},
      {"0X1f", "!!int"},
      {"0o17", "!!int"},
      {"017", "!!int"},
      {"0b101", "!!int"},
      {"-0b101", "!!int"},
      {"1_000", "!!int"},
      {"0x", "!!str"},
      {"0xG", "!!str"},
      {"08080", "!!float"},
      {"9223372036854775807", "!!int"},
      {"-9223372036854775808", "!!int"},
      {"-9223372036854775809", "!!float"},
      {"18446744073709551615", "!!int"},
      {"18446744073709551616", "!!float"},
      {"+18446744073709551615", "!!float"},
      {"1.5", "!!float"},
      {"1.", "!!float"},
      {".5", "!!float"},
      {"-.5", "!!float"},
      {"1e3", "!!float"},
      {"1E+3", "!!float"},
      {"1e", "!!str"},
      {".", "!!str"},
      {".5_0", "!!str"},
      {"1e999", "!!str"},
      {"1e-999", "!!float"},
      {".inf", "!!float"},
      {"-.INF", "!!float"},
      {".NaN", "!!float"},
      {".nan.", "!!str"},
      {"2001-12-14", "!!timestamp"},
      {"2001-1-2", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},
      {"2001-12-14T21:59:43Z", "!!timestamp"},
      {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14  1:2:3", "!!timestamp"},
      {"2001-12-14 21:59:43.10 -5", "!!str"},
      {"2001-02-29", "!!str"},
      {"2000-02-29", "!!timestamp"},
      {"2001-13-01", "!!str"},
      {"2001-12-14T25:00:00Z", "!!str"},
      {"2001-12-14T21:59:43+5:00", "!!str"},
      {"12001-12-14", "!!str"},
      {"-", "!!str"},
      {"80/tcp", "!!str"},
      {"http", "!!str"},
      {"<<", "!!str"},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml::ResolvePlain(c.value), c.tag) << c.value;
}

TEST(YamlScalar, ShortTag) {
  EXPECT_EQ(yaml::ShortTag("tag:yaml.org,2002:str"), "!!str");
  // The long prefix is replaced even when nothing follows it; tags without that prefix pass
  // through unchanged.
  EXPECT_EQ(yaml::ShortTag("tag:yaml.org,2002:"), "!!");
  EXPECT_EQ(yaml::ShortTag("!local"), "!local");
  EXPECT_EQ(yaml::ShortTag("tag:example.com,2000:x"), "tag:example.com,2000:x");
}

TEST(YamlScalar, Base64) {
  struct Case {
    const char* text;
    // nullopt stands for text that is refused, which differs from the empty result of an empty
    // text.
    std::optional<std::string> bytes;
  };
  // Line breaks are skipped wherever they stand, but a space is refused. Padding must complete the
  // last group of four and end the text, so "ODA4MA=" and "ODA4MA==ODA4" both fail. The row with a
  // zero byte gives its length, as a plain literal would end there.
  const Case cases[] = {
      {"", ""},
      {"ODA4MA==", "8080"},
      {"ODA4MDA=", "80800"},
      {"ODA4MDAw", "808000"},
      {"OD\nA4\r\nMA==\n", "8080"},
      {"AP8K", std::string("\x00\xff\n", 3)},
      {"ODA4MA", std::nullopt},
      {"ODA4MA=", std::nullopt},
      {"ODA4M===", std::nullopt},
      {"OD=4MA==", std::nullopt},
      {"ODA4MA==ODA4", std::nullopt},
      {"ODA4 MA==", std::nullopt},
      {"ODA4-A==", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml::DecodeBase64(c.text), c.bytes) << c.text;
}

TEST(YamlScalar, QuoteText) {
  struct Case {
    std::string value;
    const char* quoted;
  };
  // Printable characters beyond ASCII are kept as they are, while invisible ones are escaped by
  // code point, with four hex digits or, above U+FFFF, eight. Bytes that are not valid UTF-8, such
  // as a lone \xc3, are shown one by one as \x escapes.
  const Case cases[] = {
      {"Port", "\"Port\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xc2\x85\xc2\xa0\xc3\xa9", "\"\\u0085\\u00a0\xc3\xa9\""},
      {"\xe2\x80\xa8\xef\xbb\xbf\xe4\xb8\xad", "\"\\u2028\\ufeff\xe4\xb8\xad\""},
      {"\xf0\x9f\x98\x80\xf3\xa0\x80\x81", "\"\xf0\x9f\x98\x80\\U000e0001\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml::QuoteText(c.value), c.quoted) << c.value;
}

TEST(YamlScalar, ShortenValue) {
  EXPECT_EQ(yaml::ShortenValue(""), "");
  EXPECT_EQ(yaml::ShortenValue("0123456789"), "0123456789");
  // Eleven characters are one too many: seven are kept and three dots added, which makes ten
  // again.
  EXPECT_EQ(yaml::ShortenValue("0123456789a"), "0123456...");
  // Length is counted in characters, not bytes: these ten take twenty bytes and still stay whole.
  EXPECT_EQ(yaml::ShortenValue(
                "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(
      yaml::ShortenValue(
          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x"),
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...");
}

}  // namespace
