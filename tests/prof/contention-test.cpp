#include <lumaris/prof/contention.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <lumaris/prof/named.h>
#include <lumaris/stack/stack.h>
#include "tests/prof/named-text.h"
#include "tests/prof/stack-names.h"

// The recorders are read back through the named profiles that serve them.
namespace prof {
namespace {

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

TEST(Contention, ContentionAndCreationRecords) {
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
  const Sample* lock = testing::SampleNaming(m, "waitedOnALock");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->values, (std::vector<std::int64_t>{2, 2001}));
  // The recorder's own frame is not part of the stack.
  EXPECT_FALSE(testing::Names(Sample{{lock->stack[0]}, {}, {}, {}}, "RecordContention"));
  EXPECT_EQ(testing::SampleNaming(m, "waitedForAWakeUp"), nullptr);  // kept apart
  EXPECT_EQ(mutex.count(), m.samples.size());

  Profile b = *block.collect();
  const Sample* wait = testing::SampleNaming(b, "waitedForAWakeUp");
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->values, (std::vector<std::int64_t>{1, 700}));

  Profile t = *threads.collect();
  ASSERT_NE(testing::SampleNaming(t, "madeAThread"), nullptr);
  EXPECT_GE(threads.count(), 1u);
  EXPECT_NE(testing::WholeText(threads, 1).find("madeAThread"), std::string::npos);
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

TEST(Contention, ContendedMutexIsRecordedAtTheWaiter) {
  Mutex m;
  m.lock();  // free: nothing to record
  Profile before = *FindNamedProfile("mutex")->collect();
  EXPECT_EQ(testing::SampleNaming(before, "lockHeldElsewhere"), nullptr);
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
  const Sample* s = testing::SampleNaming(after, "lockHeldElsewhere");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->values[0], 1);
  EXPECT_GT(s->values[1], 0);
  // The stack starts at the function that took the lock.
  std::vector<stack::Frame> leaf = stack::Symbolize(s->stack[0]);
  ASSERT_FALSE(leaf.empty());
  EXPECT_NE(leaf.back().function.find("lockHeldElsewhere"), std::string::npos)
      << leaf.back().function;
}

}  // namespace
}  // namespace prof
