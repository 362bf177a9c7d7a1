// The version string for each pair of build texts. Each pair is version.cpp built once more with
// its namespace renamed (see CMakeLists.txt), so all four forms sit in this one test.
#include <gtest/gtest.h>

#include <string>

#define LUMARIS_VERSION_ROW(ns)   \
  namespace ns {                  \
  std::string GetVersionString(); \
  bool IsSnapshot();              \
  }
LUMARIS_VERSION_ROW(version_row_none)
LUMARIS_VERSION_ROW(version_row_version)
LUMARIS_VERSION_ROW(version_row_build)
LUMARIS_VERSION_ROW(version_row_both)

namespace {

TEST(VersionString, FromTheBuildTexts) {
  struct {
    std::string (*versionString)();
    bool (*isSnapshot)();
    std::string text;
    bool snapshot;
  } cases[] = {
      {version_row_none::GetVersionString, version_row_none::IsSnapshot, "snapshot", true},
      {version_row_version::GetVersionString, version_row_version::IsSnapshot, "1.4.2", false},
      {version_row_build::GetVersionString, version_row_build::IsSnapshot, "(417)", false},
      {version_row_both::GetVersionString, version_row_both::IsSnapshot, "1.4.2(417)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.versionString(), c.text);
    EXPECT_EQ(c.isSnapshot(), c.snapshot) << c.text;
    // Constant answers: asking again gives the same.
    EXPECT_EQ(c.versionString(), c.text);
  }
}

}  // namespace
