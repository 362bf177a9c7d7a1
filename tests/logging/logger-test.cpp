/*
 * Runs the logger against captured descriptors and a clock the tests set, then checks the text
 * that comes out. The fixture gives records one capture and the logger's own fault reports
 * another, and resets the shared clock before its tests. Expected caller lines come from __LINE__
 * beside the logging statement, so the two must stay adjacent. Substitute write functions play
 * interrupted, failing and slow outputs. The last test steers two threads through shared atomics
 * so that one record has to wait for the other's lock.
 */
#include <lumaris/logging/logger.h>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/logging/capture.h"

namespace {

using logtest::Captured;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 2022-05-13T13:27:55.101254700Z
constexpr std::int64_t kTime = 1652448475101254700;
// The clock counts nanoseconds, so window arithmetic on fakeNow uses this unit.
constexpr std::int64_t kSecond = 1'000'000'000;

// Atomic because loggers read the clock from several threads at once in the concurrency and
// contention tests.
std::atomic<std::int64_t> fakeNow{kTime};
std::int64_t fakeClock() { return fakeNow.load(); }

// Tests share fakeNow through this fixture, so a test may move the clock without putting it back.
class LoggerTest : public ::testing::Test {
 protected:
  // The reset undoes the clock changes of the sampling tests, and the fixed zone makes the
  // expected "Z" times independent of the machine's time zone.
  void SetUp() override {
    fakeNow = kTime;
    zone_.Set("UTC0");
  }
  // The order is record descriptor, error descriptor, clock; the remaining options keep their
  // defaults. A test that needs another write function changes its own copy.
  logging::Options options() const { return {out.fd(), err.fd(), fakeClock}; }

  Captured out;
  Captured err;

 private:
  logtest::ScopedTimeZone zone_;
};

// The caller column carries just the last directory and the file name, while stack frames carry
// the whole __FILE__, so the expectations use one or the other.
std::string file() { return std::string("logging/logger-test.cpp"); }

TEST_F(LoggerTest, DevelopmentAndProductionLines) {
  {
    logging::Logger logger(logging::Mode::kDevelopment, options());
    logger.Info("hello", {logging::Int("n", 1), logging::Text("t", "a\tb")});
    // Counts back to the statement directly above; a line put between them would shift the
    // expected caller.
    int line = __LINE__ - 1;
    logger.Debug("quiet");
    int debugLine = __LINE__ - 1;
    // The development time is cut to milliseconds, so .101254700 shows as .101. The tab inside the
    // text field must come out escaped, since bare tabs separate the columns.
    EXPECT_EQ(out.Text(),
              "2022-05-13T13:27:55.101Z\tINFO\t" + file() + ":" + std::to_string(line) +
                  "\thello\t{\"n\": 1, \"t\": \"a\\tb\"}\n"
                  "2022-05-13T13:27:55.101Z\tDEBUG\t" +
                  file() + ":" + std::to_string(debugLine) + "\tquiet\n");
  }
  // A capture of its own, because out already holds the two development lines and the comparison
  // covers the whole text.
  Captured prod;
  logging::Logger logger(logging::Mode::kProduction, {prod.fd(), err.fd(), fakeClock});
  logger.Info("hello", {logging::Duration("took", std::chrono::nanoseconds(5))});
  int line = __LINE__ - 1;
  logger.Debug("below the lowest level");
  // The timestamp is in seconds with trailing zeros dropped: 1652448475101254700 ns gives
  // 1652448475.1012547. The duration of 5 ns is likewise written in seconds, without an exponent.
  // The debug record leaves no trace.
  EXPECT_EQ(prod.Text(),
            "{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":\"" + file() + ":" +
                std::to_string(line) + "\",\"msg\":\"hello\",\"took\":0.000000005}\n");
  EXPECT_EQ(err.Text(), "");
}

int stackLine = 0;
// Kept out of line so that the function has a frame of its own, which the stack test expects as
// the first one.
[[gnu::noinline]] void logFrom(logging::Logger& logger, logging::Level level) {
  // Names the Log call on the next line; the stack test reads it after the call to build the
  // expected frame position.
  stackLine = __LINE__ + 1;
  logger.Log(level, "with or without stack", {});
  // Keeps the Log call from being the last thing done. As a tail call it would replace this
  // function's frame, and logFrom would be absent from the stack.
  asm volatile("" ::: "memory");
}

struct StackCase {
  logging::Mode mode;
  logging::Level level;
  bool stack;
};

// Stacks start at warn in development and at error in production, so a warning is the level where
// the two modes differ.
TEST_F(LoggerTest, StackFromTheModesStackLevel) {
  const StackCase cases[] = {
      {logging::Mode::kDevelopment, logging::Level::kInfo, false},
      {logging::Mode::kDevelopment, logging::Level::kWarn, true},
      {logging::Mode::kDevelopment, logging::Level::kError, true},
      {logging::Mode::kProduction, logging::Level::kInfo, false},
      {logging::Mode::kProduction, logging::Level::kWarn, false},
      {logging::Mode::kProduction, logging::Level::kError, true},
  };
  for (const auto& c : cases) {
    Captured sink;
    logging::Logger logger(c.mode, {sink.fd(), err.fd(), fakeClock});
    logFrom(logger, c.level);
    std::string text = sink.Text();
    std::string where = std::string(__FILE__) + ":" + std::to_string(stackLine);
    std::string first = "(anonymous namespace)::logFrom(logging::Logger&, logging::Level)";
    SCOPED_TRACE(text);
    if (c.mode == logging::Mode::kDevelopment) {
      // The record's first line with its line ending. Without any line ending, npos + 1 wraps to
      // 0, head is empty and the next check fails.
      std::string head = text.substr(0, text.find('\n') + 1);
      EXPECT_THAT(head, HasSubstr("\twith or without stack\n"));
      if (c.stack) {
        // The frames follow the line, from the logging statement outward.
        EXPECT_THAT(text.substr(head.size()), StartsWith(first + "\n\t" + where + "\n"));
        EXPECT_THAT(text,
                    HasSubstr("LoggerTest_StackFromTheModesStackLevel_Test::TestBody()\n\t" +
                              std::string(__FILE__) + ":"));
        // Together these two checks demand exactly one line ending after the last frame.
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.substr(text.size() - 2), "\n\n");
      } else {
        EXPECT_EQ(text, head);
      }
    } else {
      // A production record stays on one line even with a stack: the first line ending must be the
      // last character.
      ASSERT_EQ(text.find('\n'), text.size() - 1);
      if (c.stack) {
        // Inside the JSON string the stack's line endings and tabs are escaped, so the text holds
        // a backslash and a letter where the development form has the real characters.
        EXPECT_THAT(text, HasSubstr(",\"stacktrace\":\"" + first + "\\n\\t" + where + "\\n"));
        EXPECT_THAT(text, HasSubstr("\"}\n"));
      } else {
        EXPECT_THAT(text, Not(HasSubstr("stacktrace")));
      }
    }
  }
}

// Within a window the first 100 records of a level and message are written, then every 100th. Of
// records 1 to 250 that leaves 1 to 100 and 200.
TEST_F(LoggerTest, SamplingPerLevelAndMessageInOneSecondWindows) {
  logging::Logger logger(logging::Mode::kProduction, options());
  // The window opens with its first record, not on a whole second.
  fakeNow = kTime + 300'000'000;
  for (int n = 1; n <= 250; ++n) {
    if (n == 150) fakeNow += kSecond - 1;  // still inside the window
    logger.Info("burst", {logging::Int("n", n)});
  }
  logger.Error("burst", {logging::Int("n", 1001)});  // another level counts apart
  logger.Info("other", {logging::Int("n", 1002)});   // another message counts apart
  // Exactly one second after the opening already belongs to a new window. Records 251 to 350 are
  // its first 100, and 351 is the 101st and is dropped.
  fakeNow = kTime + 300'000'000 + kSecond;           // one second after the opening record
  logger.Info("burst", {logging::Int("n", 251)});
  for (int n = 252; n <= 351; ++n) logger.Info("burst", {logging::Int("n", n)});

  std::vector<int> written;
  // The raw string needs its delimiter because the pattern itself contains a parenthesis followed
  // by a quote. The number may be followed by a comma, as the error record has a stack after its
  // fields.
  std::regex number(R"re("msg":"(burst|other)","n":(\d+)[,}])re");
  for (const std::string& line : out.Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, number)) << line;
    written.push_back(std::stoi(m[2]));
  }
  std::vector<int> expected;
  for (int n = 1; n <= 100; ++n) expected.push_back(n);
  expected.push_back(200);
  expected.push_back(1001);
  expected.push_back(1002);
  for (int n = 251; n <= 350; ++n) expected.push_back(n);  // the new window's first 100
  EXPECT_EQ(written, expected);
}

// The first 150 records leave 100 lines. If the old window still applied, records 151 to 160 would
// be dropped; the new one lets all ten through, hence 110.
TEST_F(LoggerTest, SamplingRestartsWhenTheClockIsSetBack) {
  logging::Logger logger(logging::Mode::kProduction, options());
  for (int n = 1; n <= 150; ++n) logger.Info("burst", {logging::Int("n", n)});
  fakeNow = kTime - 3600 * kSecond;  // an hour back: a new window, not the rest of the old one
  for (int n = 151; n <= 160; ++n) logger.Info("burst", {logging::Int("n", n)});
  std::vector<std::string> got = out.Lines();
  ASSERT_EQ(got.size(), 110u);
  EXPECT_THAT(got[100], HasSubstr("\"n\":151}"));
  EXPECT_THAT(got[109], HasSubstr("\"n\":160}"));
}

// Counting by template would put all 150 records on one counter and drop 50 of them. The operand
// alternates between 0 and 1, which makes two messages.
TEST_F(LoggerTest, SamplingCountsTheFormattedMessage) {
  logging::Logger logger(logging::Mode::kProduction, options());
  logging::Sugar sugar(logger);
  for (int i = 0; i < 150; ++i) {
    // Must outlive the Infof call, because args holds just a view of it.
    std::string operand = std::to_string(i % 2);
    std::string_view args[] = {operand};
    sugar.Infof("value %s", args);
  }
  // Two messages of 75 records each: all written.
  EXPECT_EQ(out.Lines().size(), 150u);
}

// The check step counts every record in the same counter as the plain operations and lets
// through exactly the records they would write; the fields are built only for those.
TEST_F(LoggerTest, CheckStepCountsEveryRecordAndPassesTheWrittenOnes) {
  logging::Logger logger(logging::Mode::kProduction, options());
  const logging::Message burst("burst");
  std::vector<int> built;
  int line = 0;
  for (int n = 1; n <= 250; ++n) {
    if (n % 2 == 0) {
      logger.Info("burst", {logging::Int("n", n)});  // shares the counter of the checked ones
      continue;
    }
    logging::Checked record = logger.Check(logging::Level::kInfo, burst);
    // A dropped record has been counted by Check already, so skipping it here leaves the sampling
    // right.
    if (!record) continue;
    built.push_back(n);
    record.Write({logging::Int("n", n)});
    // The caller of a checked record is the Write statement, not the Check that let it through.
    line = __LINE__ - 1;
    // Must write nothing; a second line per checked record would break the count of 101 below.
    record.Write({logging::Int("n", -n)});  // a record leaves once
  }
  EXPECT_FALSE(logger.Check(logging::Level::kDebug, burst)) << "below the lowest level";
  std::vector<int> oddUpTo100;
  for (int n = 1; n <= 100; n += 2) oddUpTo100.push_back(n);
  // Odd numbers go through Check and even ones through Info. The shared counter reaches 100 at n =
  // 100, so 50 checked records pass; the later survivor, 200, is even and comes from Info.
  EXPECT_EQ(built, oddUpTo100);
  std::vector<std::string> got = out.Lines();
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[0],
            "{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":\"" + file() + ":" +
                std::to_string(line) + "\",\"msg\":\"burst\",\"n\":1}");
  EXPECT_THAT(got[99], HasSubstr("\"n\":100}"));
  EXPECT_THAT(got[100], HasSubstr("\"n\":200}"));

  // Without sampling every record of an enabled level passes, from debug up in development.
  logging::Logger development(logging::Mode::kDevelopment, options());
  // 250 checks go well past the 100 that sampling would allow, so a sampled development mode would
  // fail here.
  for (int n = 0; n < 250; ++n) EXPECT_TRUE(development.Check(logging::Level::kDebug, burst)) << n;
}

TEST_F(LoggerTest, CheckedMessagesAreEscapedOnlyWhereTheyNeedIt) {
  logging::Logger logger(logging::Mode::kProduction, options());
  for (const char* text : {"plain text", "say \"hi\"\n", "caf\xc3\xa9 \xff"}) {
    const logging::Message message(text);
    logging::Checked record = logger.Check(logging::Level::kInfo, message);
    ASSERT_TRUE(record);
    record.Write({});
  }
  std::vector<std::string> got = out.Lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0], HasSubstr(",\"msg\":\"plain text\"}"));
  EXPECT_THAT(got[1], HasSubstr(",\"msg\":\"say \\\"hi\\\"\\n\"}"));
  EXPECT_THAT(got[2], HasSubstr(",\"msg\":\"caf\xc3\xa9 \\ufffd\"}"));
}

TEST_F(LoggerTest, DevelopmentModeDoesNotSample) {
  logging::Logger logger(logging::Mode::kDevelopment, options());
  for (int i = 0; i < 250; ++i) logger.Info("burst");
  EXPECT_EQ(out.Lines().size(), 250u);
}

TEST_F(LoggerTest, WriteFailureIsReportedOnTheErrorOutput) {
  // Writing to a descriptor opened for reading fails with EBADF, whatever the device.
  int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  logging::Logger logger(logging::Mode::kProduction, {readOnly, err.fd(), fakeClock});
  logger.Info("lost");
  logger.Error("lost too");
  close(readOnly);
  // One report per lost record: a failure neither silences the logger nor suppresses later
  // reports.
  EXPECT_EQ(err.Text(),
            "2022-05-13T13:27:55.101Z write error: Bad file descriptor\n"
            "2022-05-13T13:27:55.101Z write error: Bad file descriptor\n");
}

// The error level would carry a stack in both modes, so its absence here is due to the empty
// caller alone.
TEST_F(LoggerTest, MissingCallerIsReportedAndTheRecordWrittenWithoutCallerAndStack) {
  for (logging::Mode mode : {logging::Mode::kDevelopment, logging::Mode::kProduction}) {
    Captured sink;
    Captured faults;
    logging::Logger logger(mode, {sink.fd(), faults.fd(), fakeClock});
    logger.Log(logging::Level::kError, "nowhere", {}, logging::Caller{});
    EXPECT_EQ(
        faults.Text(),
        "2022-05-13T13:27:55.101Z caller not found, record written without caller and stack\n");
    EXPECT_EQ(sink.Text(),
              mode == logging::Mode::kDevelopment
                  ? "2022-05-13T13:27:55.101Z\tERROR\tnowhere\n"
                  : "{\"level\":\"error\",\"ts\":1652448475.1012547,\"msg\":\"nowhere\"}\n");
  }
}

// A write call that takes at most 7 bytes at a time and is interrupted every other call.
std::atomic<int> writeCalls{0};
// Calls alternate between EINTR and at most 7 bytes, so a 20-byte record would need three
// successful calls, 7 + 7 + 6. The logger must retry after EINTR and go on from the bytes already
// taken.
ssize_t choppyWrite(int fd, const void* data, std::size_t size) {
  if (writeCalls.fetch_add(1) % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(size, 7));
}

ssize_t fullDiskWrite(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(LoggerTest, ShortAndInterruptedWritesAreCompleted) {
  logging::Options o = options();
  o.write = choppyWrite;
  logging::Logger logger(logging::Mode::kProduction, o);
  logger.Info("a record longer than one piece", {logging::Text("k", "v")});
  EXPECT_THAT(out.Text(), StartsWith("{\"level\":\"info\",\"ts\":1652448475.1012547,\"caller\":"));
  EXPECT_THAT(out.Text(),
              ::testing::EndsWith("\"msg\":\"a record longer than one piece\",\"k\":\"v\"}\n"));
  // Interruptions and short writes are ordinary progress and must not be reported.
  EXPECT_EQ(err.Text(), "");
}

TEST_F(LoggerTest, FailingWriteCallIsReported) {
  logging::Options o = options();
  o.write = fullDiskWrite;
  logging::Logger logger(logging::Mode::kDevelopment, o);
  logger.Info("lost");
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "2022-05-13T13:27:55.101Z write error: No space left on device\n");
}

// The default write is the bare system call: its failure comes back as its errno and is
// reported as any other.
TEST_F(LoggerTest, FailingSystemWriteIsReported) {
  // Every write to /dev/full fails with ENOSPC, which exercises the default write function without
  // filling a disk.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  logging::Options o = options();
  o.fd = full;
  logging::Logger logger(logging::Mode::kDevelopment, o);
  logger.Info("lost");
  close(full);
  EXPECT_EQ(err.Text(), "2022-05-13T13:27:55.101Z write error: No space left on device\n");
  logging::Options closed = options();
  closed.fd = -1;
  logging::Logger toNowhere(logging::Mode::kProduction, closed);
  toNowhere.Info("lost");
  // Compares just the end, since err still holds the report of the first logger.
  EXPECT_THAT(err.Text(), ::testing::EndsWith("Z write error: Bad file descriptor\n"));
}

struct FormatCase {
  const char* tmpl;
  std::vector<std::string_view> args;
  const char* message;
};

// Without operands the template is kept verbatim, "%%" included. With operands, "%s" takes the
// next one, "%%" becomes "%", a "%s" left over stays, and surplus operands follow after spaces.
// Marks inside an operand are not expanded again.
TEST(LoggingFormatMessage, Templates) {
  const FormatCase cases[] = {
      {"server quit", {}, "server quit"},
      {"100% %s %d %%", {}, "100% %s %d %%"},
      {"init %s logger", {"development"}, "init development logger"},
      {"server listen on address %s", {":8080"}, "server listen on address :8080"},
      {"%s and %s", {"a", "b"}, "a and b"},
      {"%s and %s", {"a"}, "a and %s"},
      {"only %s", {"a", "b", "c"}, "only a b c"},
      {"no marks", {"x"}, "no marks x"},
      {"%% of %s", {"50"}, "% of 50"},
      {"%d stays, %s", {"x"}, "%d stays, x"},
      {"trailing %", {"x"}, "trailing % x"},
      {"%s", {"%s %%"}, "%s %%"},
  };
  for (const auto& c : cases) {
    std::string out;
    logging::FormatMessage(out, c.tmpl, c.args);
    EXPECT_EQ(out, c.message) << c.tmpl;
  }
}

// Both the caller and the first stack frame must be this test's Errorf statement, so the wrapper's
// own frames must not show.
TEST_F(LoggerTest, SugarNamesItsCallerAndLogsAtItsLevel) {
  logging::Logger logger(logging::Mode::kDevelopment, options());
  logging::Sugar sugar(logger);
  std::string_view args[] = {"boom"};
  sugar.Errorf("server error %s", args);
  int line = __LINE__ - 1;
  std::string text = out.Text();
  EXPECT_THAT(
      text,
      StartsWith(
          "2022-05-13T13:27:55.101Z\tERROR\t" + file() + ":" + std::to_string(line) +
          "\tserver error boom\n"
          "(anonymous namespace)::LoggerTest_SugarNamesItsCallerAndLogsAtItsLevel_Test::TestBody()\n\t" +
          std::string(__FILE__) + ":" + std::to_string(line) + "\n"));
}

struct ConcurrencyCase {
  logging::Mode mode;
  std::size_t padding;  // record sizes around and far above the atomic pipe write size
  int records;          // per thread; in production all of them within what sampling lets through,
                        // even where two messages share one counter
};

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  // Development does not sample, so its counts are free. In production 8 threads of 12 records
  // make 96, under the 100 a window lets through, and the clock stands still.
  const ConcurrencyCase cases[] = {
      {logging::Mode::kDevelopment, 10, 300},
      {logging::Mode::kDevelopment, 20000, 100},
      {logging::Mode::kProduction, 5000, 12},
  };
  constexpr int kThreads = 8;
  for (const auto& c : cases) {
    Captured sink;
    logging::Logger logger(c.mode, {sink.fd(), err.fd(), fakeClock});
    std::string padding(c.padding, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it; the rest is captured
      // by reference and outlives the threads, which are joined below.
      threads.emplace_back([&logger, &padding, &c, t] {
        std::string message = "thread " + std::to_string(t);
        for (int r = 0; r < c.records; ++r) {
          logger.Info(message, {logging::Int("r", r), logging::Text("pad", padding)});
        }
      });
    }
    for (auto& thread : threads) thread.join();

    bool console = c.mode == logging::Mode::kDevelopment;
    std::regex shape(
        console ? "^[^\t]+\tINFO\t[^\t]+\tthread (\\d+)\t\\{\"r\": (\\d+), "
                : "^\\{\"level\":\"info\",\"ts\":[0-9.]+,\"caller\":\"[^\"]+\",\"msg\":\"thread "
                  "(\\d+)\",\"r\":(\\d+),");
    // The padding must run unbroken to the end of the line, so a piece of another record inside it
    // shows up.
    std::string tail = (console ? "\"pad\": \"" : "\"pad\":\"") + padding + "\"}";
    // Threads finish their records in any order, so the pairs of thread and record number are
    // compared as sets.
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : sink.Lines()) {
      std::size_t pad = line.find("\"pad\"");
      ASSERT_NE(pad, std::string::npos) << line.substr(0, 200);
      ASSERT_EQ(line.substr(pad), tail) << line.substr(0, 200);
      // Matching just the part before the padding keeps up to 20000 bytes away from the regex.
      std::string head = line.substr(0, pad);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(head, m, shape)) << head;
      seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    }
    std::set<std::pair<int, int>> expected;
    for (int t = 0; t < kThreads; ++t) {
      for (int r = 0; r < c.records; ++r) expected.insert({t, r});
    }
    EXPECT_EQ(seen, expected) << "mode " << static_cast<int>(c.mode) << ", padding " << c.padding;
  }
}

}  // namespace

namespace contention {

// Shared by the hooks and the test, as the hooks' parameters carry no context. Zero means that the
// waiter has not started yet.
std::atomic<pid_t> waiterTid{0};
std::atomic<int> writes{0};
std::atomic<std::int64_t> reportedWait{0};
std::atomic<int> reports{0};

// The state letter of a thread of this process ('R' running, 'S' sleeping, ...).
char threadState(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return '?';
  char line[512] = {};
  bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return '?';
  // The thread's name stands in parentheses before the state and may itself contain spaces or
  // parentheses, so the search is for the last one. In "42 (a) b) S 1" it finds the one before "
  // S", and close[2] is 'S'.
  const char* close = std::strrchr(line, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// The first write holds the output's lock until the waiting thread sleeps, which it can only
// do on that lock.
ssize_t holdingWrite(int, const void*, std::size_t size) {
  // The count rises before the wait begins, which tells the test that the lock is held and the
  // second thread can start.
  if (writes.fetch_add(1) == 0) {
    // Bounded to 10000 sleeps of 1 ms, at least ten seconds, so a waiter that does not sleep
    // cannot hang the test.
    for (int i = 0; i < 10000 && (waiterTid.load() == 0 || threadState(waiterTid.load()) != 'S');
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Claims the whole record as written, so the logger has no rest to send and makes one call per
  // record.
  return static_cast<ssize_t>(size);
}

void onContention(std::int64_t waited) {
  reportedWait = waited;
  reports.fetch_add(1);
}

}  // namespace contention

TEST(LoggingOutputTest, AWaitForTheLockIsReportedAfterTheWrite) {
  logging::Options options;
  // This clock stands still, so the wait above 0 expected below has to be measured by another one.
  options.clock = fakeClock;
  options.write = contention::holdingWrite;
  options.onContention = contention::onContention;
  logging::Logger log(logging::Mode::kProduction, options);
  std::thread holder([&] { log.Info("first"); });
  while (contention::writes.load() == 0) std::this_thread::yield();
  std::thread waiter([&] {
    // Set before logging, because holdingWrite needs the id to watch this thread fall asleep on
    // the lock.
    contention::waiterTid = static_cast<pid_t>(gettid());
    log.Info("second");
  });
  holder.join();
  waiter.join();
  EXPECT_EQ(contention::writes.load(), 2);
  EXPECT_EQ(contention::reports.load(), 1);  // the holder took the lock at once
  EXPECT_GT(contention::reportedWait.load(), 0);
}
