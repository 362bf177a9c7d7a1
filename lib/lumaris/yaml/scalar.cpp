/*
 * Picks the short tag of an untagged plain scalar, decodes Base64 into bytes, and builds the
 * quoted or shortened text that fault messages show. Resolution runs from fixed spellings through
 * timestamps and integers to floats, and what matches none of them is a string. The number and
 * date checks judge syntax and range only; callers get a tag, not the parsed value. The timestamp
 * helpers consume a view from its front, so their calls must follow the order of the layout. Apart
 * from a C locale created on first use, calls share no changing state.
 */
#include <lumaris/yaml/scalar.h>

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>

#include <lumaris/strings/hex.h>
#include <lumaris/strings/utf8.h>

namespace yaml {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool oneOf(std::string_view value, std::initializer_list<std::string_view> list) {
  for (std::string_view item : list) {
    if (value == item) return true;
  }
  return false;
}

// Letters of either case count on from 10, so 'g' is 16 and fails even in base 16. 99 lies above
// every base in use, which lets the caller reject any other character with the same comparison.
int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An integer with an optional sign and a base prefix ("0x", "0o", "0b", or a leading 0 for
// octal) that fits 64 bits: signed, or unsigned when written without a sign.
bool isInteger(std::string_view s) {
  bool negative = false;
  bool signedForm = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signedForm = true;
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it: "0x" alone falls through to the octal branch,
  // where 'x' is no digit. A lone "0" matches no branch and stays decimal.
  if (s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Reached by an empty text or a bare sign.
  if (s.empty()) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = digitValue(c);
    if (digit >= base) return false;
    // Tested before multiplying, so value never wraps. With value at 1844674407370955161 in base
    // 10, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
      return false;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  if (!signedForm) return true;
  // The negative side reaches one further than the positive: 2^63 is accepted after '-' but not
  // after '+'.
  return negative ? value <= std::uint64_t{1} << 63
                  : value <= static_cast<std::uint64_t>(INT64_MAX);
}

// Decimal float syntax: [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool isFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fracDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
    // "5." and ".5" pass, a lone "." does not.
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Anything left over, such as the second point in "1.2.3", makes the text no float.
  return i == s.size();
}

// A float of that syntax whose magnitude fits a double (underflow to zero is fine).
bool isFloat(std::string_view s) {
  if (!isFloatSyntax(s)) return false;
  // A fixed "C" locale keeps '.' as the decimal point whatever locale the process has set; it is
  // created once and kept.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminating null, which a string_view does not promise.
  std::string copy(s);
  double value = strtod_l(copy.c_str(), nullptr, cLocale);
  // An overflow comes back as infinity, so "1e400" is no float and ends up as "!!str".
  return !std::isinf(value);
}

// Reads 1 or 2 digits (exactly 2 when fixed) within [low, high].
bool number(std::string_view& s, bool fixed, int low, int high, int& out) {
  if (s.empty() || !isDigit(s[0])) return false;
  int value = s[0] - '0';
  std::size_t used = 1;
  if (s.size() >= 2 && isDigit(s[1])) {
    value = value * 10 + (s[1] - '0');
    used = 2;
  } else if (fixed) {
    return false;
  }
  // The view moves on even when the range check then fails, so a caller must give up on false and
  // not try another reading of the same view.
  s.remove_prefix(used);
  out = value;
  return value >= low && value <= high;
}

bool literal(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// month must be 1 to 12, since it indexes the table. 2000 is a leap year through the 400 rule,
// 1900 is not.
int daysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

enum class TimeForm { DateOnly, ZonedUpper, ZonedLower, Spaced };

// One accepted layout: YYYY-M-D, optionally followed by a time H:M:S with a fraction of any
// length, and for the "T" forms a zone "Z" or +hh:mm.
bool matchesTimestamp(std::string_view s, TimeForm form) {
  int year = 0;
  // Reads four characters unchecked; IsTimestamp has already made sure that they exist and are
  // digits.
  for (int i = 0; i < 4; ++i) year = year * 10 + (s[static_cast<std::size_t>(i)] - '0');
  s.remove_prefix(4);
  int month = 0;
  int day = 0;
  // The month is range-checked here because daysIn indexes with it. The day may be any one or two
  // digits for now, as its real limit depends on month and year.
  if (!literal(s, '-') || !number(s, false, 1, 12, month) || !literal(s, '-') ||
      !number(s, false, 0, 99, day)) {
    return false;
  }
  if (day < 1 || day > daysIn(month, year)) return false;
  if (form == TimeForm::DateOnly) return s.empty();
  if (form == TimeForm::Spaced) {
    if (!s.empty() && s[0] != ' ') return false;
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  } else if (!literal(s, form == TimeForm::ZonedUpper ? 'T' : 't')) {
    return false;
  }
  int part = 0;
  if (!number(s, false, 0, 23, part) || !literal(s, ':') || !number(s, false, 0, 59, part) ||
      !literal(s, ':') || !number(s, false, 0, 59, part)) {
    return false;
  }
  // The separator is taken only with a digit behind it; in "12:00:00." the point stays and fails
  // the final checks.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
    s.remove_prefix(1);
    while (!s.empty() && isDigit(s[0])) s.remove_prefix(1);
  }
  if (form == TimeForm::Spaced) return s.empty();
  if (literal(s, 'Z')) return s.empty();
  // What remains must be exactly a sign, two digits, ':' and two digits. The length check also
  // makes the index 3 valid.
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
  s.remove_prefix(1);
  std::string_view minutes = s.substr(3);
  return number(s, true, 0, 24, part) && number(minutes, true, 0, 60, part);
}

bool isPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0)) return false;
  if (c == 0xad) return false;                   // soft hyphen
  if (c >= 0x2000 && c <= 0x200f) return false;  // spaces and marks of width 0
  if (c >= 0x2028 && c <= 0x202f) return false;  // separators, embeddings
  if (c >= 0x205f && c <= 0x206f) return false;  // invisible operators
  if (c == 0x3000 || c == 0xfeff || c == 0x1680 || c == 0x180e) return false;  // spaces, BOM
  if (c >= 0xd800 && c <= 0xf8ff) return false;  // surrogates, private use
  if (c >= 0xfff9 && c <= 0xfffb) return false;  // annotation marks
  // Matches the last two code points of every plane, for example 0xfffe and 0x1ffff.
  if ((c & 0xfffe) == 0xfffe) return false;      // non-characters
  if (c >= 0xfdd0 && c <= 0xfdef) return false;
  if (c >= 0xe0000) return false;  // tags, private use planes
  return true;
}

// Decodes one UTF-8 sequence at s[i]; a malformed one gives a single byte and ok == false.
char32_t decodeUtf8(std::string_view s, std::size_t& i, bool& ok) {
  const std::size_t length = strings::Utf8Length(s, i);
  ok = length != 0;
  // Moving on by one byte lets a caller's loop end on any input and pick up again at the next
  // byte.
  if (!ok) return static_cast<unsigned char>(s[i++]);
  const char32_t value = strings::DecodeUtf8(s, i, length);
  i += length;
  return value;
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  // substr clamps to the length of the tag, so a tag shorter than the prefix simply compares
  // unequal.
  if (tag.substr(0, kLongTagPrefix.size()) == kLongTagPrefix) {
    return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  }
  return std::string(tag);
}

std::string ResolvePlain(std::string_view value) {
  if (oneOf(value, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (oneOf(value, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  if (oneOf(value,
            {".nan",
             ".NaN",
             ".NAN",
             ".inf",
             ".Inf",
             ".INF",
             "+.inf",
             "+.Inf",
             "+.INF",
             "-.inf",
             "-.Inf",
             "-.INF"})) {
    return "!!float";
  }
  // The empty text has already returned as "!!null", so a first character exists.
  char first = value[0];
  if (first == '.') return isFloat(value) ? "!!float" : "!!str";
  if (!isDigit(first) && first != '+' && first != '-') return "!!str";
  if (IsTimestamp(value)) return "!!timestamp";
  // Underscores are dropped for the number checks only: "1_000" is judged as "1000". A text
  // starting with '.' was judged above with its underscores, so ".5_0" is a string.
  std::string plain;
  for (char c : value) {
    if (c != '_') plain += c;
  }
  // Integers go first because isFloat accepts plain digits too. Digits that fail here can still be
  // a float: "08" is not octal, and 18446744073709551616 exceeds 64 bits, yet both become
  // "!!float".
  if (isInteger(plain)) return "!!int";
  if (isFloat(plain)) return "!!float";
  return "!!str";
}

bool IsTimestamp(std::string_view value) {
  if (value.size() < 5) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!isDigit(value[i])) return false;
  }
  if (value[4] != '-') return false;
  // matchesTimestamp takes its view by value, so each layout starts again from the whole text.
  for (TimeForm form :
       {TimeForm::ZonedUpper, TimeForm::ZonedLower, TimeForm::Spaced, TimeForm::DateOnly}) {
    if (matchesTimestamp(value, form)) return true;
  }
  return false;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') symbols += c;
  }
  // Padding is mandatory, so the symbols must come in fours. Empty text passes and decodes to an
  // empty string, not to an empty optional.
  if (symbols.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (isDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (std::size_t i = 0; i < symbols.size(); i += 4) {
    bool last = i + 4 == symbols.size();
    int padding = 0;
    // '=' counts as padding only at the end of the last group; anywhere else sextet returns -1 and
    // the whole text is refused.
    if (last && symbols[i + 3] == '=') padding = symbols[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int value = 0;
      if (k < 4 - static_cast<std::size_t>(padding)) {
        value = sextet(symbols[i + k]);
        if (value < 0) return std::nullopt;
      }
      // Four sextets make 24 bits, with padding filled in as zeros. "TQ==" gives 19 and 16, so the
      // top byte is 77, the letter M, and the two padded bytes are not written.
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

std::string QuoteText(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    std::size_t start = i;
    bool ok = false;
    char32_t c = decodeUtf8(value, i, ok);
    if (!ok) {
      out += "\\x";
      strings::AppendHexDigits(out, c, 2);
      continue;
    }
    // Each continue goes on with the outer loop; decodeUtf8 has already moved i past the
    // character.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c)) {
      // Copies the original bytes from start up to i, so the character needs no encoding again.
      out.append(value.substr(start, i - start));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      strings::AppendHexDigits(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      strings::AppendHexDigits(out, c, 4);
    } else {
      out += "\\U";
      strings::AppendHexDigits(out, c, 8);
    }
  }
  out += '"';
  return out;
}

std::string ShortenValue(std::string_view value) {
  // Counted in characters, so a cut never splits a UTF-8 sequence.
  std::size_t characters = 0;
  std::size_t cut = value.size();
  for (std::size_t i = 0; i < value.size();) {
    // The cut is noted on reaching the eighth character but used only if an eleventh exists:
    // "abcdefghij" stays whole, "abcdefghijk" becomes "abcdefg...".
    if (characters == 7) cut = i;
    if (characters == 10) return std::string(value.substr(0, cut)) + "...";
    bool ok = false;
    decodeUtf8(value, i, ok);
    ++characters;
  }
  return std::string(value);
}

}  // namespace yaml
