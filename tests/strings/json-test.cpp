/*
 * Checks JSON string quoting in its plain and its HTML-safe form, by running one table of inputs
 * through both and comparing whole results. A separate test covers appending to existing text.
 */
#include <lumaris/strings/json.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using strings::JSONEscape;

// Inputs are std::string so that they can hold a NUL; such a case gives its length, as a bare
// literal would end at the NUL.
struct Case {
  std::string input;
  std::string plain;     // without the quotes
  std::string htmlSafe;  // the same for the form safe inside HTML
};

TEST(StringsJSON, EscapesInBothForms) {
  const Case cases[] = {
      {"", "", ""},
      {"plain text", "plain text", "plain text"},
      {"q\"b\\s/", "q\\\"b\\\\s/", "q\\\"b\\\\s/"},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
      {"\x01\x1f\x08\x0c", "\\u0001\\u001f\\u0008\\u000c", "\\u0001\\u001f\\u0008\\u000c"},
      {std::string("nul\0x", 5), "nul\\u0000x", "nul\\u0000x"},
      {"del\x7f", "del\x7f", "del\x7f"},
      {"<a>&", "<a>&", "\\u003ca\\u003e\\u0026"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      // U+202A, a bidirectional embedding, passes as it is: the case is made of its bytes.
      // NOLINTNEXTLINE(misc-misleading-bidirectional)
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      // Every byte that starts no well-formed sequence is replaced on its own.
      {"bad \xff \xc3 end", "bad \\ufffd \\ufffd end", "bad \\ufffd \\ufffd end"},
      {"\x80x", "\\ufffdx", "\\ufffdx"},
      {"cut \xe2\x82", "cut \\ufffd\\ufffd", "cut \\ufffd\\ufffd"},
      {"\xc0\xaf", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf8\x88\x80\x80\x80",
       "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd",
       "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xc3\"", "\\ufffd\\\"", "\\ufffd\\\""},
  };
  for (const Case& c : cases) {
    // The table leaves out the enclosing quotes, so they are added here.
    EXPECT_EQ(strings::JSONString(c.input), "\"" + c.plain + "\"") << c.input;
    EXPECT_EQ(strings::JSONString(c.input, JSONEscape::kHTMLSafe), "\"" + c.htmlSafe + "\"")
        << c.input;
  }
}

TEST(StringsJSON, AppendsToWhatIsThere) {
  std::string out = "{\"name\":";
  strings::AppendJSONString(out, "a\"b");
  EXPECT_EQ(out, "{\"name\":\"a\\\"b\"");
}

}  // namespace
