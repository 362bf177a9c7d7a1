/*
 * Feeds hand-written heap dumps to the parser and checks the profile or the exact refusal that
 * comes back. The good dump holds one stack for each case that matters: allocator frames to strip,
 * a small block that scales up strongly, memory already freed, and a stack with nothing counted.
 * The tests are plain text in and values out, with no heap sampling and no shared state.
 */
#include <lumaris/prof/heap-dump.h>

#include <gtest/gtest.h>

namespace prof {
namespace {

// A count line reads live objects: live bytes [allocated objects: allocated bytes]. Under a stack,
// t* is the sum of the t0 and t3 lines, so counting those as well would double the result. The
// lines before the first @ are totals and make no sample. The mapping list is needed too: it
// places the first two addresses of the first stack inside libjemalloc.
constexpr const char* kDump =
    "heap_v2/524288\n"
    "  t*: 3: 1048676 [5: 2097252]\n"
    "  t0: 3: 1048676 [5: 2097252]\n"
    "@ 0x7f0000001000 0x7f0000002000 0x400100 0x400200\n"
    "  t*: 2: 1048576 [4: 2097152]\n"
    "  t0: 1: 524288 [2: 1048576]\n"
    "  t3: 1: 524288 [2: 1048576]\n"
    "@ 0x400300\n"
    "  t*: 1: 100 [1: 100]\n"
    "  t0: 1: 100 [1: 100]\n"
    "@ 0x400400\n"
    "  t*: 0: 0 [3: 900]\n"
    "@ 0x400500\n"
    "  t*: 0: 0 [0: 0]\n"
    "\n"
    "MAPPED_LIBRARIES:\n"
    "00400000-00500000 r-xp 00000000 08:01 1                  /usr/bin/lumaris\n"
    "7f0000000000-7f0000010000 r-xp 00000000 08:01 2          "
    "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2\n";

TEST(ParseHeapDump, ScalesSamplesBackUp) {
  error::Result<Profile> p = ParseHeapDump(kDump);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->sampleTypes.size(), 4u);
  const char* types[] = {"alloc_objects", "alloc_space", "inuse_objects", "inuse_space"};
  const char* units[] = {"count", "bytes", "count", "bytes"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p->sampleTypes[i].type, types[i]);
    EXPECT_EQ(p->sampleTypes[i].unit, units[i]);
  }
  EXPECT_EQ(p->defaultSampleType, "inuse_space");
  EXPECT_EQ(p->period, 524288);
  EXPECT_EQ(p->periodType.type, "space");

  // Scale 1 / (1 - exp(-avg / 524288)): avg 524288 gives 1.58198, avg 100 gives 5243.38,
  // avg 300 gives 1748.13. The empty block is left out.
  struct Want {
    // Values follow the order of the sample types, allocated before in use. In the first row 4 *
    // 1.58198 = 6.33 gives 6 objects and 2 * 1.58198 = 3.16 gives 3. The leaf 0x400100 becomes
    // 0x4000ff, while its caller 0x400200 stays as it is.
    std::vector<std::uintptr_t> stack;
    std::vector<std::int64_t> values;
    std::int64_t bytes;
  } want[] = {
      // The allocator's own two frames are gone; the leaf, a return address, moves onto its call.
      {{0x4000ff, 0x400200}, {6, 3317646, 3, 1658823}, 524288},
      {{0x4002ff}, {5243, 524338, 5243, 524338}, 100},
      {{0x4003ff}, {5244, 1573314, 0, 0}, 300},
  };
  ASSERT_EQ(p->samples.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(p->samples[i].stack, want[i].stack) << i;
    EXPECT_EQ(p->samples[i].values, want[i].values) << i;
    ASSERT_EQ(p->samples[i].numLabels.size(), 1u);
    EXPECT_EQ(p->samples[i].numLabels[0].first, "bytes");
    // The label is the average size before scaling. The third stack has nothing live, so its 300
    // comes from the allocated side, 900 / 3.
    EXPECT_EQ(p->samples[i].numLabels[0].second, want[i].bytes) << i;
  }
}

TEST(ParseHeapDump, RefusesMalformedDumps) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "not a heap dump: bad first line"},
      {"heap/524288\n", "not a heap dump: bad first line"},
      {"heap_v2/x\n", "not a heap dump: bad first line"},
      {"heap_v2/524288 more\n", "not a heap dump: bad first line"},
      {"heap_v2/524288\n  t*: 1: 2\n", "heap dump line 2: bad counts"},
      {"heap_v2/524288\n  t*: 1: 2 [1: 2]\n@ 0x10 zz\n", "heap dump line 3: bad stack"},
      {"heap_v2/524288\n  t*: 1: 2 [1: 2]\n@ 0x10\n  t*: -1: 2 [1: 2]\n",
       "heap dump line 4: bad counts"},
      {"heap_v2/524288\nsomething else\n", "heap dump line 2: unexpected text"},
  };
  // Line numbers in the reasons count from 1, with the heap_v2 line as the first; a fault in that
  // line itself is reported without a number.
  for (const Case& c : cases) {
    error::Result<Profile> p = ParseHeapDump(c.text);
    EXPECT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message, c.reason) << c.text;
  }
  // Totals alone (nothing sampled yet) are an empty profile.
  error::Result<Profile> empty = ParseHeapDump("heap_v2/524288\n  t*: 0: 0 [0: 0]\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->samples.empty());
}

}  // namespace
}  // namespace prof
