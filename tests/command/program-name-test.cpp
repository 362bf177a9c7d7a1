/*
 * Runs a table of argument counts and vectors through command::ProgramName and checks the name
 * each row gives.
 */
#include <gtest/gtest.h>

#include <lumaris/command/command.h>

namespace {

TEST(ProgramName, FromTheArgumentVector) {
  char empty[] = "";
  char path[] = "/usr/sbin/lumaris";
  char slashes[] = "///";
  // A count of 1 over a null first entry must give the default name, as a count of 0 does.
  char* none[] = {nullptr};
  char* withEmpty[] = {empty, nullptr};
  char* withPath[] = {path, nullptr};
  char* withSlashes[] = {slashes, nullptr};
  struct {
    int argc;
    char** argv;
    std::string name;
  } cases[] = {
      {0, none, "lumaris"},
      {0, nullptr, "lumaris"},
      {1, none, "lumaris"},
      {1, withEmpty, "."},
      {1, withPath, "lumaris"},
      {1, withSlashes, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(command::ProgramName(c.argc, c.argv), c.name) << c.argc;
}

}  // namespace
