/*
 * Tests the named profiles as their readers see them: looked up by name, collected, encoded and
 * written out as text. The thread test parks two threads in a known function, takes every dump
 * while they wait, and only then releases them. The task test registers and removes tasks around a
 * dump that is read piece by piece. Tasks live in a registry shared by the whole process, so a
 * test must take out what it put in, and the expected totals hold only if no other task is
 * registered.
 */
#include <lumaris/prof/named.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <lumaris/prof/memory.h>
#include <lumaris/prof/thread-stacks.h>
#include <lumaris/task/registry.h>
#include "tests/prof/named-text.h"
#include "tests/prof/proto-reader.h"
#include "tests/prof/stack-names.h"

namespace prof {
namespace {

TEST(NamedProfiles, TheSixSortedByName) {
  std::vector<std::string> got;
  for (const NamedProfile& p : NamedProfiles()) {
    got.push_back(p.name);
    EXPECT_FALSE(p.description.empty()) << p.name;
    // The lookup must give the very same object as the list, not an equal copy.
    EXPECT_EQ(FindNamedProfile(p.name), &p);
    // Every one can be collected and encoded, empty or not.
    error::Result<Profile> collected = p.collect();
    ASSERT_TRUE(collected) << p.name;
    testing::DecodedProfile decoded = testing::Decode(EncodePprof(*collected));
    EXPECT_EQ(decoded.sampleTypes.size(), collected->sampleTypes.size()) << p.name;
    EXPECT_EQ(testing::WholeText(p, 1).rfind(p.name + " profile: ", 0), 0u) << p.name;
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{"allocs", "block", "heap", "mutex", "tasks", "threadcreate"}));
  EXPECT_EQ(FindNamedProfile("nosuch"), nullptr);
  // Names are matched whole; a trailing slash is not trimmed away.
  EXPECT_EQ(FindNamedProfile("heap/"), nullptr);
}

// A thread parked in a function of its own until the test lets it go.
struct Parked {
  // Guards both flags. The thread sets ready, the test sets release, and both sides wait on the
  // one condition variable with a check of their flag, so a notification sent early is not lost.
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false, release = false;
};

// Kept out of line so that the function has a frame of its own, which the test finds by name.
[[gnu::noinline]] void parkedThreadOfTheTest(Parked& p, bool blockSignals = false) {
  pthread_setname_np(pthread_self(), blockSignals ? "prof-blocking" : "prof-parked");
  if (blockSignals) {
    // As the allocator's background threads do: such a thread cannot answer any signal.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  // The signal mask is already in place here, so whoever sees ready also knows that the thread
  // blocks signals.
  std::unique_lock lock(p.mutex);
  p.ready = true;
  p.cv.notify_all();
  p.cv.wait(lock, [&] { return p.release; });
  asm volatile("");
}

TEST(NamedProfiles, TasksShowTheStackOfEveryThread) {
  Parked parked, blocking;
  std::thread t(parkedThreadOfTheTest, std::ref(parked), false);
  std::thread b(parkedThreadOfTheTest, std::ref(blocking), true);
  for (Parked* waited : {&parked, &blocking}) {
    std::unique_lock lock(waited->mutex);
    // The thread sets ready under the mutex and gives the mutex up only inside its own wait. Once
    // this returns, the thread is therefore parked in that wait and its stack stays put until the
    // release.
    waited->cv.wait(lock, [&] { return waited->ready; });
  }
  const NamedProfile& tasks = *FindNamedProfile("tasks");
  // All three dumps are taken before the release, since afterwards the two threads may already be
  // gone.
  Profile p = *tasks.collect();
  std::string brief = testing::WholeText(tasks, 1);
  std::string full = testing::WholeText(tasks, 2);
  for (Parked* released : {&parked, &blocking}) {
    std::lock_guard lock(released->mutex);
    released->release = true;
    released->cv.notify_all();
  }
  // Joined ahead of the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  t.join();
  b.join();

  ASSERT_EQ(p.sampleTypes.size(), 2u);
  EXPECT_EQ(p.sampleTypes[0].type, "tasks");
  EXPECT_EQ(p.sampleTypes[1].type, "threads");
  const Sample* s = testing::SampleNaming(p, "parkedThreadOfTheTest");
  ASSERT_NE(s, nullptr) << full;
  // The values are tasks, then threads: this stack belongs to one thread and to no task.
  EXPECT_EQ(s->values, (std::vector<std::int64_t>{0, 1}));
  ASSERT_FALSE(s->strLabels.empty());
  EXPECT_EQ(s->strLabels[0], (std::pair<std::string, std::string>{"thread", "prof-parked"}));
  // The thread that takes the profile is left out: its stack is the taking itself.
  EXPECT_EQ(testing::SampleNaming(p, "TasksShowTheStackOfEveryThread"), nullptr);
  // A thread that gives no stack is still listed, with a second label in place of the frames. The
  // labels are compared as a whole, so their order counts.
  const std::vector<std::pair<std::string, std::string>> notCaptured = {{"thread", "prof-blocking"},
                                                                        {"stack", "not captured"}};
  EXPECT_EQ(
      std::count_if(p.samples.begin(),
                    p.samples.end(),
                    [&](const Sample& x) { return x.strLabels == notCaptured && x.stack.empty(); }),
      1);
  EXPECT_NE(full.find("\"prof-blocking\":\n\t(the stack could not be captured)\n"),
            std::string::npos)
      << full;

  EXPECT_EQ(brief.rfind("tasks profile: total 0\n", 0), 0u) << brief;
  EXPECT_NE(brief.find("threads profile: total "), std::string::npos) << brief;
  EXPECT_NE(brief.find("parkedThreadOfTheTest"), std::string::npos) << brief;
  EXPECT_NE(full.find("\"prof-parked\":\n"), std::string::npos) << full;
  EXPECT_NE(full.find("parkedThreadOfTheTest"), std::string::npos) << full;
}

// The full dump goes out in pieces, reading the tasks as it reaches them: each task once, in
// the order of their ids; one that ends before is left out, one that comes after is not listed.
TEST(NamedProfiles, TheTasksDumpReadsTheTasksAsItGoes) {
  // 40,960 bytes each, so the five targets come to about 200 KB and cannot all fit in one piece
  // under the size limit checked below.
  const std::string target(40 << 10, 't');  // a few of them fill a piece
  task::Task tasks[5];
  const std::string method = "GET";
  std::string targets[5];
  for (int i = 0; i < 5; ++i) {
    tasks[i].worker = i;
    tasks[i].peer = "127.0.0.1:" + std::to_string(4000 + i);
    task::Register(tasks[i]);
    targets[i] = "/" + std::to_string(i) + target;
    // The method and targets are handed over by address; the strings stay alive and unmoved until
    // the tasks are unregistered.
    task::SetRequest(tasks[i], &method, &targets[i]);
  }
  // Made after the five tasks and before the late one. The late task is registered before the
  // first piece is read and the total is still 5, so the set of tasks is settled here.
  TasksDump dump;
  task::Task late;
  task::Register(late);
  std::vector<std::string> pieces;
  for (std::string piece = dump.Next(); !piece.empty(); piece = dump.Next()) {
    // Runs once, after the first piece is made and before the second is asked for. The last task
    // must not have been reached by then, or its text would already be out.
    if (pieces.empty()) task::Unregister(tasks[4]);
    pieces.push_back(piece);
  }
  // The tasks are locals, so they leave the registry before any assertion can return early and
  // destroy them while still listed.
  task::Unregister(late);
  for (int i = 0; i < 4; ++i) task::Unregister(tasks[i]);

  ASSERT_GT(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].rfind("tasks profile: total 5\n", 0), 0u);
  EXPECT_EQ(pieces.back().rfind("\nthreads: total ", 0), 0u);
  std::string text;
  for (const std::string& piece : pieces) {
    // Bounds a piece at 122,880 bytes, so the dump cannot pass by collecting everything into one
    // string.
    EXPECT_LT(piece.size(), 3 * target.size());
    text += piece;
  }
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string head = "\ntask " + std::to_string(tasks[i].id) + " on worker " +
                             std::to_string(i) + ", peer 127.0.0.1:" + std::to_string(4000 + i) +
                             ": idle for ";
    // Each search starts where the previous one matched, so the tasks are found only if they come
    // in this order.
    const std::size_t found = text.find(head, at);
    ASSERT_NE(found, std::string::npos) << "task " << i;
    at = text.find("\trequest: GET /" + std::to_string(i) + target + "\n", found);
    ASSERT_NE(at, std::string::npos) << "task " << i;
  }
  // The space after the id keeps a task 1 from matching the head of a task 12.
  EXPECT_EQ(text.find("\ntask " + std::to_string(tasks[4].id) + " "), std::string::npos);
  EXPECT_EQ(text.find("\ntask " + std::to_string(late.id) + " "), std::string::npos);
}

TEST(NamedProfiles, HeapWithoutASamplingAllocatorSaysSo) {
  // The tests run on the C library's allocator; allocator-profile covers jemalloc.
  ASSERT_FALSE(HeapProfilingAvailable());
  // The direct call reports an error, while the named profiles below turn the same state into an
  // empty profile and explain it in their text.
  EXPECT_EQ(HeapProfile().error().message, "the allocator keeps no samples");
  for (const char* name : {"heap", "allocs"}) {
    const NamedProfile& heap = *FindNamedProfile(name);
    error::Result<Profile> p = heap.collect();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->samples.empty());
    // The two views differ in the value shown first: memory still held for heap, everything ever
    // allocated for allocs.
    EXPECT_EQ(p->defaultSampleType, std::string(name) == "heap" ? "inuse_space" : "alloc_space");
    EXPECT_EQ(heap.count(), 0u);
    EXPECT_NE(testing::WholeText(heap, 1).find("heap profiling is not available"),
              std::string::npos);
  }
  std::string stats = MemStatsJson();
  EXPECT_EQ(stats.front(), '{');
  EXPECT_EQ(stats.back(), '}');
  EXPECT_NE(stats.find("\"allocated\":"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"resident\":"), std::string::npos) << stats;
  // Nothing is checked afterwards; the call only has to return on this allocator too.
  ReclaimMemory();
}

}  // namespace
}  // namespace prof
