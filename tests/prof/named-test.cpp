#include "lib/prof/named.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/prof/memory.h"
#include "lib/prof/thread-stacks.h"
#include "lib/stack/stack.h"
#include "tests/prof/proto-reader.h"

namespace prof {
namespace {

bool names(const Sample& s, std::string_view function) {
  for (std::size_t i = 0; i < s.stack.size(); ++i)
    for (const stack::Frame& f : stack::Symbolize(i > 0 ? s.stack[i] - 1 : s.stack[i]))
      if (f.function.find(function) != std::string::npos) return true;
  return false;
}

const Sample* sampleNaming(const Profile& p, std::string_view function) {
  for (const Sample& s : p.samples)
    if (names(s, function)) return &s;
  return nullptr;
}

TEST(NamedProfiles, TheSixSortedByName) {
  std::vector<std::string> got;
  for (const NamedProfile& p : NamedProfiles()) {
    got.push_back(p.name);
    EXPECT_FALSE(p.description.empty()) << p.name;
    EXPECT_EQ(FindNamedProfile(p.name), &p);
    // Every one can be collected and encoded, empty or not.
    std::optional<Profile> collected = p.collect();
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

[[gnu::noinline]] void waitedOnALock(std::int64_t nanos) {
  RecordContention(Contention::kMutex, nanos);
  asm volatile("");
}

[[gnu::noinline]] void waitedForAWakeUp() {
  RecordContention(Contention::kBlock, 700);
  asm volatile("");
}

[[gnu::noinline]] void madeAThread() {
  RecordThreadCreation();
  asm volatile("");
}

TEST(NamedProfiles, ContentionAndCreationRecords) {
  const NamedProfile& mutex = *FindNamedProfile("mutex");
  const NamedProfile& block = *FindNamedProfile("block");
  const NamedProfile& threads = *FindNamedProfile("threadcreate");
  volatile int times = 2;  // a loop kept whole: one call site, one stack
  for (int i = 0; i < times; ++i) waitedOnALock(1000 + i);
  waitedForAWakeUp();
  madeAThread();

  Profile m = *mutex.collect();
  ASSERT_EQ(m.sampleTypes.size(), 2u);
  EXPECT_EQ(m.sampleTypes[0].type, "contentions");
  EXPECT_EQ(m.sampleTypes[1].type, "delay");
  EXPECT_EQ(m.sampleTypes[1].unit, "nanoseconds");
  const Sample* lock = sampleNaming(m, "waitedOnALock");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->values, (std::vector<std::int64_t>{2, 2001}));
  // The recorder's own frame is not part of the stack.
  EXPECT_FALSE(names(Sample{{lock->stack[0]}, {}, {}, {}}, "RecordContention"));
  EXPECT_EQ(sampleNaming(m, "waitedForAWakeUp"), nullptr);  // kept apart
  EXPECT_EQ(mutex.count(), m.samples.size());

  Profile b = *block.collect();
  const Sample* wait = sampleNaming(b, "waitedForAWakeUp");
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->values, (std::vector<std::int64_t>{1, 700}));

  Profile t = *threads.collect();
  ASSERT_NE(sampleNaming(t, "madeAThread"), nullptr);
  EXPECT_GE(threads.count(), 1u);
  EXPECT_NE(threads.text(1).find("madeAThread"), std::string::npos);
}

[[gnu::noinline]] void lockHeldElsewhere(Mutex& m) {
  std::lock_guard lock(m);
  asm volatile("");
}

// The scheduler's state letter of a thread of this process ('S': asleep, as in a lock's wait).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST(NamedProfiles, ContendedMutexIsRecordedAtTheWaiter) {
  Mutex m;
  m.lock();  // free: nothing to record
  Profile before = *FindNamedProfile("mutex")->collect();
  EXPECT_EQ(sampleNaming(before, "lockHeldElsewhere"), nullptr);
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
    lockHeldElsewhere(m);
  });
  // Let go only once the waiter sleeps on the lock (bounded: a few seconds at most).
  while (waiterTid.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 5000 && threadState(waiterTid) != 'S'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.unlock();
  waiter.join();
  Profile after = *FindNamedProfile("mutex")->collect();
  const Sample* s = sampleNaming(after, "lockHeldElsewhere");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->values[0], 1);
  EXPECT_GT(s->values[1], 0);
  // The stack starts at the function that took the lock.
  std::vector<stack::Frame> leaf = stack::Symbolize(s->stack[0]);
  ASSERT_FALSE(leaf.empty());
  EXPECT_NE(leaf.back().function.find("lockHeldElsewhere"), std::string::npos)
      << leaf.back().function;
}

// A thread parked in a function of its own until the test lets it go.
struct Parked {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false, release = false;
};

[[gnu::noinline]] void parkedThreadOfTheTest(Parked& p) {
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

  ASSERT_EQ(p.sampleTypes.size(), 2u);
  EXPECT_EQ(p.sampleTypes[0].type, "tasks");
  EXPECT_EQ(p.sampleTypes[1].type, "threads");
  const Sample* s = sampleNaming(p, "parkedThreadOfTheTest");
  ASSERT_NE(s, nullptr) << full;
  EXPECT_EQ(s->values, (std::vector<std::int64_t>{0, 1}));
  ASSERT_FALSE(s->strLabels.empty());
  EXPECT_EQ(s->strLabels[0], (std::pair<std::string, std::string>{"thread", "prof-parked"}));
  // This very thread is there too, caught where the profile was taken.
  EXPECT_NE(sampleNaming(p, "TasksShowTheStackOfEveryThread"), nullptr);

  EXPECT_EQ(brief.rfind("tasks profile: total 0\n", 0), 0u) << brief;
  EXPECT_NE(brief.find("threads profile: total "), std::string::npos) << brief;
  EXPECT_NE(brief.find("parkedThreadOfTheTest"), std::string::npos) << brief;
  EXPECT_NE(full.find("\"prof-parked\":\n"), std::string::npos) << full;
  EXPECT_NE(full.find("parkedThreadOfTheTest"), std::string::npos) << full;
}

TEST(NamedProfiles, HeapWithoutASamplingAllocatorSaysSo) {
  // The tests run on the C library's allocator; allocator-profile covers jemalloc.
  ASSERT_FALSE(HeapProfilingAvailable());
  EXPECT_FALSE(HeapProfile());
  for (const char* name : {"heap", "allocs"}) {
    const NamedProfile& heap = *FindNamedProfile(name);
    std::optional<Profile> p = heap.collect();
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
