// The two forms of the JSON string writer: the SSE2 one the x86-64 build uses, and the portable
// one of the machines without SSE2, which this build would otherwise never compile.
#include <lumaris/logging/json-string.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <lumaris/strings/json.h>

namespace {

using Writer = char* (*)(char*, std::string_view);

std::string written(Writer write, std::string_view text) {
  std::string out(6 * text.size() + 2, '\0');
  out.resize(static_cast<std::size_t>(write(out.data(), text) - out.data()));
  return out;
}

char* portable(char* at, std::string_view text) {
  return logging::detail::putStringPortable(at, text);
}

// Each byte pair, bare and amid texts of each length up to 40 at each position: the word-wise
// checks, the overlapping loads at the ends and the escapes all meet each class of byte.
template <class Check>
void everyText(Check check) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
      check(pair);
      check(std::string(9, 'a') + pair + std::string(7, 'b'));
    }
  }
  const std::string_view specials[] = {"\"",
                                       "\\",
                                       "\n",
                                       "\x1f",
                                       "\x80",
                                       "\xc3\xa9",
                                       "\xe2\x82\xac",
                                       "\x7f",
                                       "\xff",
                                       "\xc3",
                                       std::string_view("\0", 1)};
  for (std::string_view special : specials) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        check(std::string(at, 'a') + std::string(special) + std::string(length - at, 'b'));
      }
    }
  }
  for (std::size_t length = 0; length <= 40; ++length) check(std::string(length, 'p'));
}

TEST(LoggingJSONString, PortableFormFollowsTheSharedRules) {
  everyText([](const std::string& text) {
    ASSERT_EQ(written(portable, text), strings::JSONString(text)) << text;
  });
}

#if defined(__SSE2__)
char* sse2(char* at, std::string_view text) { return logging::detail::putStringSSE2(at, text); }

TEST(LoggingJSONString, PortableFormWritesWhatTheSSE2FormWrites) {
  everyText([](const std::string& text) {
    ASSERT_EQ(written(portable, text), written(sse2, text)) << text;
  });
}
#endif

}  // namespace
