// Built only with jemalloc as the allocator and its settings linked in: the heap profile of the
// running process, end to end.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <lumaris/prof/memory.h>
#include <lumaris/prof/named.h>
#include <lumaris/stack/stack.h>
#include "tests/prof/named-text.h"
#include "tests/prof/stack-names.h"

namespace prof {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kBlocks = 400;

[[gnu::noinline]] std::vector<std::unique_ptr<char[]>> allocateRetained() {
  std::vector<std::unique_ptr<char[]>> kept;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    kept.emplace_back(new char[kBlock]);
    kept.back()[0] = static_cast<char>(i);
  }
  asm volatile("");
  return kept;
}

// Allocations from a stack of their own, which no dump before them can know.
[[gnu::noinline]] std::vector<std::unique_ptr<char[]>> allocateElsewhere() {
  std::vector<std::unique_ptr<char[]>> kept;
  for (std::size_t i = 0; i < kBlocks; ++i) kept.emplace_back(new char[kBlock + 1]);
  asm volatile("nop");
  return kept;
}

TEST(AllocatorProfile, SamplesLiveAllocationsWithTheirStacks) {
  ASSERT_TRUE(HeapProfilingAvailable());
  auto kept = allocateRetained();
  error::Result<Profile> p = HeapProfile();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->defaultSampleType, "inuse_space");
  ASSERT_EQ(p->sampleTypes.size(), 4u);
  EXPECT_EQ(p->sampleTypes[3].type, "inuse_space");

  std::int64_t inuse = 0, allocated = 0;
  for (const Sample& s : p->samples) {
    if (!testing::Names(s, "allocateRetained")) continue;
    inuse += s.values[3];
    allocated += s.values[1];
    // The allocator's own frames are left out: the leaf is the allocation call.
    std::vector<stack::Frame> leaf = stack::Symbolize(s.stack[0]);
    ASSERT_FALSE(leaf.empty());
    EXPECT_EQ(leaf.back().function.find("prof_"), std::string::npos) << leaf.back().function;
  }
  // Sampled and scaled back up: an estimate of the 25 MiB kept, within a wide margin.
  const auto real = static_cast<std::int64_t>(kBlock * kBlocks);
  EXPECT_GT(inuse, real / 2);
  EXPECT_LT(inuse, real * 2);
  EXPECT_GE(allocated, inuse);

  kept.clear();
  ReclaimMemory();
  std::string stats = MemStatsJson();
  EXPECT_EQ(stats.rfind("{\"allocator\":\"jemalloc\",\"allocated\":", 0), 0u) << stats;
  for (const char* key : {"\"active\":",
                          "\"resident\":",
                          "\"mapped\":",
                          "\"retained\":",
                          "\"metadata\":",
                          "\"nmalloc\":",
                          "\"nfree\":"})
    EXPECT_NE(stats.find(key), std::string::npos) << key << " in " << stats;

  const NamedProfile* heap = FindNamedProfile("heap");
  ASSERT_NE(heap, nullptr);
  EXPECT_GT(heap->count(), 0u);
  std::string text = testing::WholeText(*heap, 1);
  EXPECT_EQ(text.rfind("heap profile: alloc_objects/count ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("# period: 524288 space/bytes"), std::string::npos);
}

// The index's count of the heap views needs no dump of its own while the latest one is recent.
TEST(AllocatorProfile, HeapCountIsThatOfTheLatestDump) {
  const NamedProfile* allocs = FindNamedProfile("allocs");
  ASSERT_NE(allocs, nullptr);
  const std::size_t before = allocs->count();
  auto kept = allocateElsewhere();
  EXPECT_EQ(allocs->count(), before);
  error::Result<Profile> p = allocs->collect();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_GT(p->samples.size(), before);  // the new stack
  EXPECT_EQ(allocs->count(), p->samples.size());
  EXPECT_EQ(FindNamedProfile("heap")->count(), p->samples.size());  // both views, one dump
}

}  // namespace
}  // namespace prof
