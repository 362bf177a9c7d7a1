/*
 * Checks CPU profiling from both ends: the parser of a binary word file, and the live sampler. The
 * parser tests spell out their input word by word through a small builder, so every expected sum
 * can be worked out from the test itself. The sampler test starts the profiler, burns CPU time on
 * a second thread, stops it and looks for that thread's function in the stacks. One process has
 * one profiler, so a successful start there must be followed by a stop before the next start.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <thread>

#include <lumaris/prof/cpu-file.h>
#include <lumaris/prof/cpu.h>
#include "tests/prof/stack-names.h"

namespace prof {
namespace {

using Word = std::uintptr_t;

// Lays the words out back to back in the machine's own width and byte order, then adds the tail as
// raw text with no gap or terminator.
std::string file(std::initializer_list<Word> words, std::string_view tail = "") {
  std::string out(words.size() * sizeof(Word), '\0');
  std::size_t i = 0;
  for (Word w : words) std::memcpy(out.data() + sizeof(Word) * i++, &w, sizeof w);
  return out.append(tail);
}

TEST(ParseCpuProfile, AddsUpRecordsOfOneStack) {
  // After the five header words, a record is a count, a depth and that many addresses. The stack
  // 0x10, 0x20, 0x30 comes twice, with counts 2 and 5, so it becomes one sample of 7, worth 7 * 10
  // ms = 70,000,000 ns, and keeps the place of its first record.
  std::string data =
      file({0, 3, 0,    10000, 0,  // header: 10 ms period
            2, 3, 0x10, 0x20,  0x30, 1, 1, 0x40, 5, 3, 0x10, 0x20, 0x30, 0, 1, 0},  // trailer
           "00400000-00401000 r-xp 00000000 08:01 1 /bin/x\n");
  error::Result<Profile> p = ParseCpuProfile(data);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->period, 10'000'000);
  EXPECT_EQ(p->periodType.type, "cpu");
  EXPECT_EQ(p->periodType.unit, "nanoseconds");
  ASSERT_EQ(p->sampleTypes.size(), 2u);
  EXPECT_EQ(p->sampleTypes[0].type, "samples");
  EXPECT_EQ(p->sampleTypes[1].unit, "nanoseconds");
  EXPECT_TRUE(p->returnAddresses);
  ASSERT_EQ(p->samples.size(), 2u);
  EXPECT_EQ(p->samples[0].stack, (std::vector<std::uintptr_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(p->samples[0].values, (std::vector<std::int64_t>{7, 70'000'000}));
  EXPECT_EQ(p->samples[1].stack, (std::vector<std::uintptr_t>{0x40}));
  EXPECT_EQ(p->samples[1].values, (std::vector<std::int64_t>{1, 10'000'000}));

  // No records at all is an empty profile.
  p = ParseCpuProfile(file({0, 3, 0, 10000, 0, 0, 1, 0}));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->samples.empty());
}

TEST(ParseCpuProfile, RefusesWhatIsNoSuchFile) {
  // Each input breaks one rule, and the reason is compared whole. A depth of 50 with only four
  // words after it is a malformed record, while a file that ends after a complete record but
  // before the trailer is cut short.
  struct Case {
    const char* what;
    std::string data;
    const char* reason;
  } cases[] = {
      {"empty", "", "not a CPU profile: bad header"},
      {"text",
       "heap_v2/524288\n  t*: 1: 2 [3: 4]\n and more text to fill words",
       "not a CPU profile: bad header"},
      {"header words", file({0, 4, 0, 10000, 0, 0, 1, 0}), "not a CPU profile: bad header"},
      {"zero period", file({0, 3, 0, 0, 0, 0, 1, 0}), "not a CPU profile: bad period"},
      {"no trailer", file({0, 3, 0, 10000, 0, 1, 1, 0x10}), "CPU profile cut short"},
      {"depth beyond the end",
       file({0, 3, 0, 10000, 0, 1, 50, 0x10, 0, 1, 0}),
       "CPU profile has a malformed record"},
      {"zero depth",
       file({0, 3, 0, 10000, 0, 1, 0, 0, 1, 0}),
       "CPU profile has a malformed record"},
      {"half a word", file({0, 3, 0, 10000, 0, 0, 1}) + "\0\0\0", "CPU profile cut short"},
  };
  for (const Case& c : cases) {
    error::Result<Profile> p = ParseCpuProfile(c.data);
    EXPECT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().message, c.reason) << c.what;
  }
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The store to a volatile keeps the sum in use, so the loop that computes it cannot be dropped.
volatile double sink;

// Burns a second of CPU time, measured by CPU time so a loaded machine changes nothing.
[[gnu::noinline]] void busyLoopOfTheTest() {
  double start = threadCpuSeconds();
  double x = 0;
  while (threadCpuSeconds() - start < 1.0)
    for (int i = 0; i < 10000; ++i) x += i * 0.5;
  sink = x;
}

TEST(CpuProfile, OneAtATimeAndNamesTheBusyFunction) {
  ASSERT_TRUE(StartCpuProfile());
  EXPECT_EQ(StartCpuProfile().error().message, "cpu profiling already in use");
  // The sampler covers every thread of the process, not only the one that started it.
  std::thread worker(busyLoopOfTheTest);
  // Joined before the stop, so the whole busy second falls inside the profile.
  worker.join();
  Profile p = StopCpuProfile();
  EXPECT_EQ(p.period, 10'000'000);
  EXPECT_GT(p.durationNanos, 0);
  EXPECT_GT(p.timeNanos, 0);
  std::int64_t inBusy = 0, all = 0;
  for (const Sample& s : p.samples) {
    all += s.values[0];
    EXPECT_EQ(s.values[1], s.values[0] * p.period);
    if (testing::Names(s, "busyLoopOfTheTest")) inBusy += s.values[0];
  }
  // One second at a 10 ms period is about 100 samples, but a single one is enough to pass.
  EXPECT_GT(inBusy, 0) << all << " samples in all";

  // Once stopped, the profiler can be taken again; a stop without a start is an empty profile.
  ASSERT_TRUE(StartCpuProfile());
  EXPECT_EQ(StopCpuProfile().sampleTypes.size(), 2u);
  EXPECT_TRUE(StopCpuProfile().samples.empty());
  EXPECT_EQ(StartCpuProfile(0).error().message, "invalid sampling rate");
}

}  // namespace
}  // namespace prof
