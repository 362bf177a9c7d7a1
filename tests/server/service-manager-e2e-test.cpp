// The service as a service manager runs it. Readiness: a datagram socket of the test stands in
// for the manager's NOTIFY_SOCKET and hears READY=1 once the listener is open, and nothing when it
// cannot be opened. The journal's stream: where standard error is not the journal's stream,
// whatever JOURNAL_STREAM says, or where the journal's socket is absent, standard error gets the
// same bytes (entries sent to a journal are checked in the logger's tests, against a socket of
// the test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <lumaris/logging/journal.h>
#include "tests/server/service-client.h"
#include "tests/support/log-records.h"
#include "tests/support/param-name.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace {

using servicetest::Connection;
using servicetest::Request;

struct Build {
  const char* name;
  const char* binary;
  bool json;
};

const Build kBuilds[] = {
    {"snapshot", LUMARIS_BINARY, false},
    {"versioned", LUMARIS_VERSIONED_BINARY, true},
};

void PrintTo(const Build& build, std::ostream* os) { *os << build.name; }

// A loopback listener that keeps the service's port taken, so that its run logs an error record
// with a stack and ends.
class TakenPort {
 public:
  TakenPort()
      : port_(testsupport::FreePort()), fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
  }
  ~TakenPort() { close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int port_;
  int fd_;
};

// The manager's end: a datagram socket bound in a directory of the test.
class NotifySocket {
 public:
  NotifySocket()
      : path_(dir_.Path() + "/notify"), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next notification, waiting up to timeoutMs for it; none when none came.
  std::optional<std::string> Receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char data[4096];
    const ssize_t n = recv(fd_, data, sizeof data, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(n));
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_;
};

// The service of build, on port unless port is 0, telling the manager at notify.
testsupport::Service serviceFor(const Build& build, const NotifySocket& notify, int port = 0) {
  testsupport::ServiceOptions o;
  o.binary = build.binary;
  if (port != 0) o.port = std::to_string(port);
  o.env = {{"NOTIFY_SOCKET", notify.path()}};
  return testsupport::Service(o);
}

class ReadinessE2ETest : public ::testing::TestWithParam<Build> {};

TEST_P(ReadinessE2ETest, ReadyOnceTheListenerIsOpenAndNothingOfItOnStandardError) {
  NotifySocket notify;
  testsupport::Service service = serviceFor(GetParam(), notify);
  const int port = service.Port();

  const auto ready = notify.Receive(20000);
  ASSERT_TRUE(ready.has_value()) << service.Stderr();
  EXPECT_EQ(*ready, "READY=1");
  // The port answers as soon as the manager hears it: no request has to wait for the listener.
  Connection c(port);
  EXPECT_EQ(c.RoundTrip(Request("GET", "/ping")).status, 200);
  EXPECT_EQ(notify.Receive(200), std::nullopt) << "a second notification";

  // Standard error holds the two records of the start and nothing else.
  const std::string log = service.Stderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  const auto records = testsupport::ParseRecords(log, GetParam().json);
  ASSERT_EQ(records.size(), 2u) << log;
  EXPECT_EQ(records[1].msg, "server listen on address :" + std::to_string(port));
  EXPECT_EQ(service.Proc().Stdout(), "");
}

TEST_P(ReadinessE2ETest, AListenerThatCannotOpenSendsNoReadiness) {
  NotifySocket notify;
  TakenPort taken;
  testsupport::Service service = serviceFor(GetParam(), notify, taken.port());
  EXPECT_EQ(service.Proc().Wait(std::chrono::seconds(20)), 1) << service.Stderr();
  EXPECT_EQ(notify.Receive(0), std::nullopt);
  const auto records = testsupport::ParseRecords(service.Stderr(), GetParam().json);
  ASSERT_EQ(records.size(), 4u) << service.Stderr();
  EXPECT_EQ(records[2].msg,
            "server error listen tcp :" + std::to_string(taken.port()) +
                ": bind: address already in use");
}

INSTANTIATE_TEST_SUITE_P(Builds, ReadinessE2ETest, ::testing::ValuesIn(kBuilds),
                         testsupport::ByName());

// Sets JOURNAL_STREAM as $1 says, from the descriptors the shell hands on to the service.
constexpr const char* kScript = R"sh(case $1 in
  stderr) export JOURNAL_STREAM="$(stat -L -c %d:%i /proc/$$/fd/2)" ;;
  stdout) export JOURNAL_STREAM="$(stat -L -c %d:%i /proc/$$/fd/1)" ;;
  malformed) export JOURNAL_STREAM="journal" ;;
esac
exec "$0" serve)sh";

testsupport::RunResult run(const Build& build, const char* stream, int port) {
  testsupport::TempDir dir;
  testsupport::RunOptions o;
  o.args = {"-c", kScript, build.binary, stream};
  o.env = testsupport::CleanEnv({{"SERVER_PORT", std::to_string(port)}});
  o.cwd = dir.Path();
  return testsupport::Run("/bin/sh", o);
}

// The log with its times taken out, the only part that differs between two runs.
std::string withoutTimes(const std::string& log) {
  static const std::regex console(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t)");
  static const std::regex json(R"("ts":[0-9.]+,)");
  return std::regex_replace(std::regex_replace(log, console, "$1<time>\t"), json, "\"ts\":<time>,");
}

class JournalStreamE2ETest : public ::testing::TestWithParam<Build> {};

TEST_P(JournalStreamE2ETest, StandardErrorGetsTheSameBytesWhereItIsNoJournal) {
  TakenPort taken;
  const auto unset = run(GetParam(), "unset", taken.port());
  ASSERT_EQ(unset.status, 1) << unset.err;
  const auto records = testsupport::ParseRecords(unset.err, GetParam().json);
  ASSERT_EQ(records.size(), 4u) << unset.err;
  ASSERT_FALSE(records[2].stack.empty()) << "the error record has its stack";

  struct Case {
    const char* stream;
    const char* name;
  };
  std::vector<Case> cases = {
      {"stdout", "JOURNAL_STREAM names standard output"},
      {"malformed", "JOURNAL_STREAM is no device and inode"},
  };
  // Where no journal takes entries, a record sent to it falls back to standard error.
  if (!std::filesystem::exists(logging::kJournalSocket)) {
    cases.push_back({"stderr", "JOURNAL_STREAM names standard error, no journal socket"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(GetParam(), c.stream, taken.port());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(withoutTimes(result.err), withoutTimes(unset.err));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, JournalStreamE2ETest, ::testing::ValuesIn(kBuilds),
                         testsupport::ByName());

}  // namespace
