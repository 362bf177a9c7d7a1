// The file-system probes and lexical path names behind the configuration search.
#include <lumaris/utils/file.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/config/fixture.h"

namespace {

TEST(ConfigFileProbes, FollowLinksAndTellKinds) {
  configtest::ScratchDir scratch;
  std::string file = scratch.write("file", "x");
  std::string dir = scratch.mkdir("dir");
  ASSERT_EQ(symlink(file.c_str(), (scratch.path() + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink(dir.c_str(), (scratch.path() + "/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((scratch.path() + "/nothing").c_str(), (scratch.path() + "/broken").c_str()),
            0);
  struct Case {
    std::string name;
    bool file;
    bool directory;
  };
  const Case cases[] = {
      {file, true, false},
      {dir, false, true},
      {scratch.path() + "/to-file", true, false},
      {scratch.path() + "/to-dir", false, true},
      {scratch.path() + "/broken", false, false},
      {scratch.path() + "/nothing", false, false},
      {file + "/below", false, false},
      {"/dev/null", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::FileExists(c.name), c.file) << c.name;
    EXPECT_EQ(utils::DirectoryExists(c.name), c.directory) << c.name;
  }
}

TEST(ConfigPaths, CleanAndJoin) {
  struct Case {
    const char* path;
    const char* clean;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"../../a/..", "../.."},
      {"/home/u/", "/home/u"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::CleanPath(c.path), c.clean) << c.path;

  EXPECT_EQ(utils::JoinPath({"/home/u/", "lumaris", ".config"}), "/home/u/lumaris/.config");
  EXPECT_EQ(utils::JoinPath({"/home/u/../v//", "lumaris", ".config"}), "/home/v/lumaris/.config");
  EXPECT_EQ(utils::JoinPath({"rel", "config.yaml"}), "rel/config.yaml");
  EXPECT_EQ(utils::JoinPath({"", "config.yaml"}), "config.yaml");
  EXPECT_EQ(utils::JoinPath({"/", "config.yaml"}), "/config.yaml");
  EXPECT_EQ(utils::JoinPath({"", ""}), "");
}

}  // namespace
