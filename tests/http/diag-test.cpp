// The server's own lines: whole, with their date prefix, handed to a sink in place of standard
// error with how grave they are.
#include <lumaris/http/diag.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

struct Taken {
  std::string line;
  http::DiagGravity gravity;
};
std::vector<Taken> taken;

void take(std::string_view line, http::DiagGravity gravity) {
  taken.push_back({std::string(line), gravity});
}

class DiagSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    taken.clear();
    http::SetDiagSink(take);
  }
  void TearDown() override { http::SetDiagSink(nullptr); }
};

TEST_F(DiagSinkTest, ALineIsHandedOverWholeAsAWarning) {
  http::DiagLine("http: accept error: too many open files; retrying in 5ms");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(taken[0].line,
                       std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                  R"(http: accept error: too many open files; retrying in 5ms\n)")))
      << taken[0].line;
  EXPECT_EQ(taken[0].gravity, http::DiagGravity::kWarning);
}

TEST_F(DiagSinkTest, AFailureIsOneErrorLineWithItsStack) {
  http::DiagFailure("serving 127.0.0.1:4000", "boom");
  ASSERT_EQ(taken.size(), 1u);
  const std::string& line = taken[0].line;
  EXPECT_EQ(taken[0].gravity, http::DiagGravity::kError);
  EXPECT_NE(line.find(" http: failure serving 127.0.0.1:4000: boom\n"), std::string::npos) << line;
  // The stack follows in the same line, from the test's own frame.
  EXPECT_NE(line.find("diag-test.cpp:"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
}

}  // namespace
