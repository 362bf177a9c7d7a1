// The cgroup v2 CPU quota, read from cpu.max fixtures through the file seam.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <lumaris/http/cpu-quota.h>

namespace {

TEST(CpuQuotaOf, RoundsTheQuotaUpToWholeCpus) {
  const struct {
    const char* text;
    int cpus;
  } cases[] = {
      {"200000 100000\n", 2},  // a limit of 2 CPUs
      {"150000 100000\n", 2},  // 1.5 CPUs round up
      {"50000 100000\n", 1},   // half a CPU still needs a worker
      {"100001 100000", 2},
      {"1000 1000\n", 1},
      {"max 100000\n", 0},  // no limit
      {"", 0},              // no file
      {"200000\n", 0},      // not the two-field form
      {"0 100000\n", 0},
      {"200000 0\n", 0},
      {"-200000 100000\n", 0},
      {"2e5 100000\n", 0},
      {"200000 100000 7\n", 0},
      {"99999999999999999999 1\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(http::CpuQuotaOf(c.text), c.cpus) << "[" << c.text << "]";
}

// A cgroup tree below a scratch root, with the process's own /proc/self/cgroup text beside it.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumaris-cgroup-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void cpuMax(const std::string& group, const std::string& text) {
    std::filesystem::create_directories(root_ / "fs" / group);
    std::ofstream(root_ / "fs" / group / "cpu.max") << text;
  }
  int quota(const std::string& procCgroup) {
    std::ofstream(root_ / "cgroup") << procCgroup;
    return http::CpuQuota((root_ / "fs").string(), (root_ / "cgroup").string());
  }

  std::filesystem::path root_;
};

TEST_F(CgroupTree, TheProcessGroupsQuotaCounts) {
  cpuMax("kubepods/pod1/ctr", "200000 100000\n");
  EXPECT_EQ(quota("0::/kubepods/pod1/ctr\n"), 2);
}

TEST_F(CgroupTree, ASmallerQuotaOfAnAncestorBinds) {
  cpuMax("kubepods/pod1", "300000 100000\n");
  cpuMax("kubepods/pod1/ctr", "max 100000\n");
  EXPECT_EQ(quota("0::/kubepods/pod1/ctr\n"), 3);
  cpuMax("kubepods/pod1/ctr", "800000 100000\n");
  EXPECT_EQ(quota("0::/kubepods/pod1/ctr\n"), 3);
}

TEST_F(CgroupTree, AContainerSeesItsOwnGroupAsTheRoot) {
  cpuMax("", "400000 100000\n");
  EXPECT_EQ(quota("0::/\n"), 4);
}

TEST_F(CgroupTree, NoQuotaWhereNothingSetsOne) {
  cpuMax("system.slice/lumaris.service", "max 100000\n");
  EXPECT_EQ(quota("0::/system.slice/lumaris.service\n"), 0);
  // cgroup v1 only: no unified line, no cpu.max.
  EXPECT_EQ(quota("12:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"), 0);
  EXPECT_EQ(quota(""), 0);
  EXPECT_EQ(http::CpuQuota((root_ / "missing").string(), (root_ / "missing-cgroup").string()), 0);
}

TEST_F(CgroupTree, AHybridHierarchyUsesItsUnifiedLine) {
  cpuMax("user.slice", "100000 100000\n");
  EXPECT_EQ(quota("12:cpu,cpuacct:/user.slice\n0::/user.slice\n"), 1);
}

TEST_F(CgroupTree, APathThatClimbsOutStaysBelowTheRoot) {
  cpuMax("", "500000 100000\n");
  std::ofstream(root_ / "cpu.max") << "100000 100000\n";
  EXPECT_EQ(quota("0::/../..\n"), 5);
}

}  // namespace
