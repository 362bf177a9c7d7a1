/*
 * Checks, table by table, the functions that turn a request's query into values and its path into
 * a redirect target. Each row pairs an input with its exact result, and no state passes between
 * rows or tests. The formats of the functions meet: queryValue decodes a plus sign to a space and
 * parseDecimalInteger refuses a leading space, so "seconds=+5" read through both gives no number,
 * while "seconds=%2B5" gives 5.
 */
#include <lumaris/server/profiler-params.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <lumaris/server/profiler-escape.h>
#include <lumaris/server/profiler-redirect.h>

namespace server {
namespace {

TEST(ProfilerParamsTest, QueryValueReadsTheQueryLikeAForm) {
  struct Case {
    const char* query;
    const char* key;
    const char* value;
  };
  // Keys are compared after decoding, the value starts behind the first "=", and the first usable
  // pair wins. An absent key and an empty value both give "", so a caller cannot tell them apart.
  const Case cases[] = {
      {"seconds=5", "seconds", "5"},
      {"", "seconds", ""},
      {"debug=1", "seconds", ""},
      {"a=1&seconds=2&seconds=3", "seconds", "2"},
      {"seconds", "seconds", ""},
      {"seconds=", "seconds", ""},
      {"&&seconds=8&", "seconds", "8"},
      {"x=%zz&seconds=4", "seconds", "4"},
      {"seconds=%zz&seconds=6", "seconds", "6"},      // a pair that does not decode is skipped
      {"seconds=%4&seconds=7", "seconds", "7"},       // a cut escape too
      {"seconds=1;debug=1", "seconds", "1;debug=1"},  // ";" is no separator
      {"debug=1;seconds=1", "seconds", ""},
      {"sec%6Fnds=9", "seconds", "9"},
      {"seconds=+5", "seconds", " 5"},
      {"seconds=%2B5", "seconds", "+5"},
      {"a+b=c+d", "a b", "c d"},
      {"k=%e2%82%ac", "k", "\xe2\x82\xac"},
      {"k=a=b", "k", "a=b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryValue(c.query, c.key), c.value) << c.query;
  }
}

TEST(ProfilerParamsTest, DecimalIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // The whole text must be one number, so a trailing unit or space voids it. 9223372036854775808
  // is one past the largest int64_t and gives no value instead of wrapping or clamping.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimalInteger(c.text), c.value) << c.text;
}

TEST(ProfilerParamsTest, DecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The expected numbers are exact in binary, so comparing with == is sound here.
  const Case cases[] = {
      {"1.5", 1.5},
      {"+0.25", 0.25},
      {".5", 0.5},
      {"2", 2.0},
      {"-1", -1.0},
      {"1e2", 100.0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5s", std::nullopt},
      {"nan", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimalNumber(c.text), c.value) << c.text;
  // Infinity is a value, unlike "nan"; value_or(0) turns a missing result into a finite number,
  // which fails the check instead of throwing.
  EXPECT_TRUE(std::isinf(parseDecimalNumber("inf").value_or(0)));
}

TEST(ProfilerParamsTest, WaitDurationIsBoundedByACentury) {
  using namespace std::chrono;
  // 36525 days are 100 years of 365.25 days, about 3.16e18 ns, which still fits the 64-bit count
  // of nanoseconds (about 9.22e18).
  const nanoseconds century = hours(24 * 36525);
  EXPECT_EQ(waitDuration(1.5), milliseconds(1500));
  EXPECT_EQ(waitDuration(30), seconds(30));
  EXPECT_EQ(waitDuration(1e-9), nanoseconds(1));
  EXPECT_EQ(waitDuration(0), nanoseconds(0));
  EXPECT_EQ(waitDuration(1e300), century);
  // The bound has to apply before the conversion to integer nanoseconds, because converting a
  // double outside the integer's range is undefined.
  EXPECT_EQ(waitDuration(9223372036854775807.0), century);
  EXPECT_EQ(waitDuration(std::numeric_limits<double>::infinity()), century);
}

TEST(ProfilerRedirectTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A trailing slash survives, ".." at the root is dropped, and a relative path keeps the ".." it
  // cannot resolve.
  const Case cases[] = {
      {"/profiler/pprof/", "/profiler/pprof/"},
      {"/profiler//pprof/", "/profiler/pprof/"},
      {"//profiler///pprof", "/profiler/pprof"},
      {"/a/./b/../profiler/pprof/", "/a/profiler/pprof/"},
      {"/profiler/../pprof/", "/pprof/"},
      {"/../../pprof/", "/pprof/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"/", "/"},
      {"/..", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/", "/a/..b/"},
      {"", "."},
      {"a/../../b", "../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(ProfilerRedirectTest, TargetIsCleanedPathSuffixThenQueryEscaped) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* query;
    const char* target;
  };
  // Only the path is cleaned; dots and slashes in the query stay, and an existing %C3%A9 is not
  // escaped again. The literal is cut after \xb6 because a hex escape would also swallow the "f"
  // of "filer".
  const Case cases[] = {
      {"/profiler", "/pprof/", "", "/profiler/pprof/"},
      {"/profiler/", "/pprof/", "", "/profiler/pprof/"},
      {"/profiler/pprof", "/", "", "/profiler/pprof/"},
      {"/profiler/pprof", "/", "debug=1&x=2", "/profiler/pprof/?debug=1&x=2"},
      {"//profiler", "/pprof/", "a=/../b//c", "/profiler/pprof/?a=/../b//c"},
      {"/x/../profiler", "/pprof/", "", "/profiler/pprof/"},
      {"/pr\xc3\xb6"
       "filer",
       "/pprof/",
       "q=\xc3\xa9",
       "/pr%C3%B6filer/pprof/?q=%C3%A9"},
      {"/profiler", "/pprof/", "a=%C3%A9", "/profiler/pprof/?a=%C3%A9"},
      {"/profiler", "/pprof/", "a=\x7f\x01", "/profiler/pprof/?a=%7F%01"},
      {"", "/pprof/", "", "/pprof/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redirectTarget(c.path, c.suffix, c.query), c.target) << c.path << " ? " << c.query;
  }
}

TEST(ProfilerRedirectTest, HtmlEscape) {
  // The "&" of an inserted entity must not be escaped again: "<" becomes "&lt;", not "&amp;lt;".
  EXPECT_EQ(htmlEscape("/p?a=<b>&c=\"d\"&e='f'"),
            "/p?a=&lt;b&gt;&amp;c=&#34;d&#34;&amp;e=&#39;f&#39;");
  EXPECT_EQ(htmlEscape("plain/path"), "plain/path");
}

}  // namespace
}  // namespace server
