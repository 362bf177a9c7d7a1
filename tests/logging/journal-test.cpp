// Records as journal entries: a datagram socket of the test stands in for the journal and reads
// the entries by the journal's native protocol.
#include <lumaris/logging/journal.h>

#include <endian.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <lumaris/logging/logger.h>
#include "tests/logging/capture.h"

namespace {

using logtest::Captured;

constexpr std::int64_t kTime = 1652448475101254700;
std::int64_t fixedClock() { return kTime; }

constexpr std::string_view kIdentifier = "lumaris-test";

// One entry: its fields in the order sent.
using Entry = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> field(const Entry& entry, const std::string& name) {
  for (const auto& [n, v] : entry) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Reads a datagram by the native protocol: "NAME=value\n", or "NAME\n", the value's size as
// 64-bit little endian, the value and "\n". Fails the test on anything else.
Entry parseEntry(std::string_view data) {
  Entry entry;
  while (!data.empty()) {
    const auto end = data.find('\n');
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "a field without its line ending";
      break;
    }
    const std::string_view line = data.substr(0, end);
    data.remove_prefix(end + 1);
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      entry.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      continue;
    }
    std::uint64_t size = 0;
    if (data.size() < sizeof size) {
      ADD_FAILURE() << "a binary field without its size";
      break;
    }
    std::memcpy(&size, data.data(), sizeof size);
    size = le64toh(size);
    data.remove_prefix(sizeof size);
    if (data.size() < size + 1 || data[size] != '\n') {
      ADD_FAILURE() << "a binary field of " << size << " bytes without its line ending";
      break;
    }
    entry.emplace_back(line, data.substr(0, size));
    data.remove_prefix(size + 1);
  }
  return entry;
}

// A directory of its own for the sockets of one test.
class SocketDir {
 public:
  SocketDir() {
    char name[] = "/tmp/lumaris-journal-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~SocketDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The journal's socket: bound datagram socket whose queued entries the test reads.
class FakeJournal {
 public:
  explicit FakeJournal(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  ~FakeJournal() {
    Close();
    unlink(path_.c_str());
  }
  FakeJournal(const FakeJournal&) = delete;
  FakeJournal& operator=(const FakeJournal&) = delete;

  const std::string& path() const { return path_; }
  // Stops taking entries; the socket's file stays, as a journal that ended leaves it.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The entries sent so far: a send returns once its datagram is queued here.
  std::vector<Entry> Entries() {
    std::vector<Entry> entries;
    std::string data(1 << 20, '\0');
    for (;;) {
      const ssize_t n = recv(fd_, data.data(), data.size(), MSG_DONTWAIT);
      if (n < 0) break;
      entries.push_back(parseEntry({data.data(), static_cast<std::size_t>(n)}));
    }
    return entries;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

logging::Options options(int fd, std::string_view journalSocket) {
  logging::Options o;
  o.fd = fd;
  o.errorFd = fd;
  o.clock = fixedClock;
  o.journal = {journalSocket, kIdentifier};
  return o;
}

struct RecordCase {
  const char* name;
  logging::Level level;
  std::string message;
  int priority;
};

std::vector<RecordCase> recordCases(logging::Mode mode) {
  std::vector<RecordCase> cases = {
      {"info", logging::Level::kInfo, "init development logger", 6},
      {"warn", logging::Level::kWarn, "a warning", 4},
      // With its stack: many lines in the development mode.
      {"error",
       logging::Level::kError,
       "server error listen tcp :80: bind: address already in use",
       3},
      {"dpanic", logging::Level::kDPanic, "a broken invariant", 2},
      // The development mode writes a message's line endings as they are.
      {"message of two lines", logging::Level::kInfo, "first line\nsecond line", 6},
  };
  if (mode == logging::Mode::kDevelopment)
    cases.push_back({"debug", logging::Level::kDebug, "a detail", 7});
  return cases;
}

class JournalTest : public ::testing::TestWithParam<logging::Mode> {
 protected:
  void SetUp() override { zone_.Set("UTC0"); }
  SocketDir dir_;

 private:
  logtest::ScopedTimeZone zone_;
};

// The record the same logger writes to a stream: what the journal's entry must carry.
TEST_P(JournalTest, EachRecordIsOneEntryAtItsPriorityWithTheWholeRecordAsItsMessage) {
  FakeJournal journal(dir_.path() + "/socket");
  Captured journaledStream;
  Captured plainStream;
  logging::Logger journaled(GetParam(), options(journaledStream.fd(), journal.path()));
  logging::Logger plain(GetParam(), options(plainStream.fd(), ""));

  std::size_t written = 0;
  for (const auto& c : recordCases(GetParam())) {
    SCOPED_TRACE(c.name);
    // One statement logs to both, so that the stacks of error records are the same.
    for (logging::Logger* logger : {&journaled, &plain}) logger->Log(c.level, c.message, {});
    const std::string all = plainStream.Text();
    const std::string record = all.substr(written);
    written = all.size();
    ASSERT_EQ(record.back(), '\n');

    const auto entries = journal.Entries();
    ASSERT_EQ(entries.size(), 1u) << record;
    EXPECT_EQ(field(entries[0], "MESSAGE"), record.substr(0, record.size() - 1));
    EXPECT_EQ(field(entries[0], "PRIORITY"), std::to_string(c.priority));
    EXPECT_EQ(field(entries[0], "SYSLOG_IDENTIFIER"), std::string(kIdentifier));
    EXPECT_EQ(field(entries[0], "SYSLOG_FACILITY"), "3");
    if (c.level == logging::Level::kError && GetParam() == logging::Mode::kDevelopment) {
      EXPECT_NE(record.find('\n'), record.size() - 1) << "the stack's lines stay in the one entry";
    }
  }
  EXPECT_EQ(journaledStream.Text(), "") << "the stream gets nothing the journal took";
}

// Whatever the journal does not take, the stream gets exactly as it would without a journal.
TEST_P(JournalTest, ARecordTheJournalDoesNotTakeGoesWholeToTheStream) {
  struct Case {
    const char* name;
    std::string socket;
    // What befalls the journal once the logger is made.
    std::function<void(FakeJournal&)> after;
    std::string message;
  };
  // Larger than any send buffer the journal's socket is granted: no datagram holds it.
  const std::string huge(17 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"no socket at the path", "/absent", nullptr, "server quit"},
      {"a path no socket address holds", "/" + std::string(200, 'p'), nullptr, "server quit"},
      {"a journal that ended", "/socket", [](FakeJournal& j) { j.Close(); }, "server quit"},
      {"a record larger than a datagram", "/socket", nullptr, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJournal journal(dir_.path() + "/socket");
    Captured journaledStream;
    Captured plainStream;
    logging::Logger journaled(GetParam(), options(journaledStream.fd(), dir_.path() + c.socket));
    logging::Logger plain(GetParam(), options(plainStream.fd(), ""));
    if (c.after) c.after(journal);
    for (logging::Logger* logger : {&journaled, &plain}) logger->Error(c.message);
    ASSERT_NE(plainStream.Text(), "");
    EXPECT_TRUE(journaledStream.Text() == plainStream.Text());

    if (c.message == huge) {
      // The journal goes on taking the records that fit.
      EXPECT_EQ(journal.Entries().size(), 0u);
      journaled.Info("server quit");
      EXPECT_EQ(journal.Entries().size(), 1u);
      EXPECT_TRUE(journaledStream.Text() == plainStream.Text());
    }
  }
}

// A journal whose socket was made anew at its path (its manager restarted it) takes the next
// record.
TEST_P(JournalTest, AJournalMadeAnewAtItsPathTakesTheNextRecord) {
  const std::string path = dir_.path() + "/socket";
  auto journal = std::make_unique<FakeJournal>(path);
  Captured stream;
  logging::Logger logger(GetParam(), options(stream.fd(), path));
  logger.Info("before");
  EXPECT_EQ(journal->Entries().size(), 1u);
  journal.reset();
  journal = std::make_unique<FakeJournal>(path);
  logger.Info("after");
  const auto entries = journal->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(field(entries[0], "MESSAGE").value_or("").find("after"), std::string::npos);
  EXPECT_EQ(stream.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalTest,
                         ::testing::Values(logging::Mode::kDevelopment, logging::Mode::kProduction),
                         [](const auto& p) {
                           return p.param == logging::Mode::kDevelopment ? "development"
                                                                         : "production";
                         });

TEST(JournalStreamTest, OnlyTheDeviceAndInodeOfTheDescriptorNameIt) {
  Captured file;
  struct stat status;
  ASSERT_EQ(fstat(file.fd(), &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  const struct {
    const char* value;  // null: unset
    std::string text;
    bool journal;
  } cases[] = {
      {"unset", {}, false},
      {"the descriptor's", device + ":" + inode, true},
      {"empty", "", false},
      {"another inode", device + ":" + std::to_string(status.st_ino + 1), false},
      {"another device", std::to_string(status.st_dev + 1) + ":" + inode, false},
      {"no inode", device + ":", false},
      {"no device", ":" + inode, false},
      {"no colon", device + inode, false},
      {"text after it", device + ":" + inode + "x", false},
      {"a third number", device + ":" + inode + ":0", false},
      {"a sign", "+" + device + ":" + inode, false},
      {"space before it", " " + device + ":" + inode, false},
      {"beyond 64 bits", "18446744073709551617:" + inode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const bool unset = std::string_view(c.value) == "unset";
    EXPECT_EQ(logging::IsJournalStream(file.fd(), unset ? nullptr : c.text.c_str()), c.journal);
  }
  EXPECT_FALSE(logging::IsJournalStream(-1, (device + ":" + inode).c_str()))
      << "a closed descriptor";
}

}  // namespace
