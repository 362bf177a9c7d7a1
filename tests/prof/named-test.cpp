/*
 * The registry of named profiles is walked as a whole, then the tasks and heap entries are looked
 * at closely. Each entry is found by its exact name and offers collect(), text() and a count. The
 * tasks test parks a thread at a known place, takes its snapshots while the thread sleeps, and
 * lets it go before checking them. The heap test pins down what the entries give when the
 * allocator keeps no samples.
 */
#include "lib/prof/named.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/prof/memory.h"
#include "lib/prof/thread-stacks.h"
#include "tests/prof/proto-reader.h"
#include "tests/prof/stack-names.h"

namespace prof {
namespace {

TEST(NamedProfiles, TheSixSortedByName) {
  std::vector<std::string> got;
  for (const NamedProfile& p : NamedProfiles()) {
    got.push_back(p.name);
    EXPECT_FALSE(p.description.empty()) << p.name;
    // The lookup hands out the registry's own entry, not a copy, so the addresses must be equal.
    EXPECT_EQ(FindNamedProfile(p.name), &p);
    // Every one can be collected and encoded, empty or not.
    error::Result<Profile> collected = p.collect();
    ASSERT_TRUE(collected) << p.name;
    testing::DecodedProfile decoded = testing::Decode(EncodePprof(*collected));
    EXPECT_EQ(decoded.sampleTypes.size(), collected->sampleTypes.size()) << p.name;
    EXPECT_EQ(p.text(1).rfind(p.name + " profile: ", 0), 0u) << p.name;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"allocs", "block", "heap", "mutex", "tasks",
                                           "threadcreate"}));
  EXPECT_EQ(FindNamedProfile("nosuch"), nullptr);
  EXPECT_EQ(FindNamedProfile("heap/"), nullptr);
}

// A thread parked in a function of its own until the test lets it go.
struct Parked {
  // Guards both flags. ready goes from the thread to the test and release goes back, over the one
  // condition variable.
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false, release = false;
};

[[gnu::noinline]] void parkedThreadOfTheTest(Parked& p) {
  // The name is set before ready, so a snapshot taken after the handshake is sure to find it.
  pthread_setname_np(pthread_self(), "prof-parked");
  std::unique_lock lock(p.mutex);
  p.ready = true;
  p.cv.notify_all();
  p.cv.wait(lock, [&] { return p.release; });
  asm volatile("");
}

TEST(NamedProfiles, TasksShowTheStackOfEveryThread) {
  Parked parked;
  std::thread t(parkedThreadOfTheTest, std::ref(parked));
  {
    std::unique_lock lock(parked.mutex);
    // The thread holds the mutex from setting ready until its own wait gives it up. Once this
    // returns, the thread is therefore already inside cv.wait, with its function on the stack.
    parked.cv.wait(lock, [&] { return parked.ready; });
  }
  const NamedProfile& tasks = *FindNamedProfile("tasks");
  Profile p = *tasks.collect();
  std::string brief = tasks.text(1);
  std::string full = tasks.text(2);
  {
    std::lock_guard lock(parked.mutex);
    parked.release = true;
  }
  parked.cv.notify_all();
  t.join();

  // Checks start only after the join: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the process.
  ASSERT_EQ(p.sampleTypes.size(), 2u);
  EXPECT_EQ(p.sampleTypes[0].type, "tasks");
  EXPECT_EQ(p.sampleTypes[1].type, "threads");
  const Sample* s = testing::SampleNaming(p, "parkedThreadOfTheTest");
  ASSERT_NE(s, nullptr) << full;
  // A plain thread counts as 0 tasks and 1 thread.
  EXPECT_EQ(s->values, (std::vector<std::int64_t>{0, 1}));
  ASSERT_FALSE(s->strLabels.empty());
  EXPECT_EQ(s->strLabels[0], (std::pair<std::string, std::string>{"thread", "prof-parked"}));
  // This very thread is there too, caught where the profile was taken.
  EXPECT_NE(testing::SampleNaming(p, "TasksShowTheStackOfEveryThread"), nullptr);

  EXPECT_EQ(brief.rfind("tasks profile: total 0\n", 0), 0u) << brief;
  EXPECT_NE(brief.find("threads profile: total "), std::string::npos) << brief;
  EXPECT_NE(brief.find("parkedThreadOfTheTest"), std::string::npos) << brief;
  EXPECT_NE(full.find("\"prof-parked\":\n"), std::string::npos) << full;
  EXPECT_NE(full.find("parkedThreadOfTheTest"), std::string::npos) << full;
}

TEST(NamedProfiles, HeapWithoutASamplingAllocatorSaysSo) {
  // The tests run on the C library's allocator; allocator-profile covers jemalloc.
  ASSERT_FALSE(HeapProfilingAvailable());
  // The direct call reports an error, while the named entries below turn the same state into an
  // empty profile and an explanation in the text.
  EXPECT_EQ(HeapProfile().error().message, "the allocator keeps no samples");
  for (const char* name : {"heap", "allocs"}) {
    const NamedProfile& heap = *FindNamedProfile(name);
    error::Result<Profile> p = heap.collect();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->samples.empty());
    EXPECT_EQ(p->defaultSampleType, std::string(name) == "heap" ? "inuse_space" : "alloc_space");
    EXPECT_EQ(heap.count(), 0u);
    EXPECT_NE(heap.text(1).find("heap profiling is not available"), std::string::npos);
  }
  std::string stats = MemStatsJson();
  EXPECT_EQ(stats.front(), '{');
  EXPECT_EQ(stats.back(), '}');
  EXPECT_NE(stats.find("\"allocated\":"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"resident\":"), std::string::npos) << stats;
  ReclaimMemory();
}

}  // namespace
}  // namespace prof
