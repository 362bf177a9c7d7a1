// What one request record costs: our production and development encodings, a record that the
// sampler drops, and the same record through spdlog with the same JSON text made by fmt.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <lumaris/logging/logger.h>

namespace {

constexpr std::string_view kRequestID = "3f2a9c4e-1b7d-4c8e-9a05-6d2e8b1f7c30";
constexpr std::string_view kRemote = "192.0.2.10:51234";
constexpr std::string_view kTarget = "/profiler/pprof/";
constexpr std::string_view kMethod = "GET";
constexpr std::chrono::nanoseconds kLatency{1'234'567};

// Takes the bytes and drops them: the cost of the record without the system call.
ssize_t discard(int, const void* data, std::size_t size) {
  benchmark::DoNotOptimize(data);
  return static_cast<ssize_t>(size);
}

const logging::Message kRequestCompleted("request completed");

// As the request stage logs: the check step first, the fields only for a record to be written.
void logRequest(logging::Logger& logger) {
  logging::Checked record = logger.Check(logging::Level::kInfo, kRequestCompleted);
  if (!record) return;
  record.Write({
      logging::Int("status", 200),
      logging::Text("request-id", kRequestID),
      logging::Duration("took", kLatency),
      logging::Int("measure.latency", kLatency.count()),
      logging::Text("remote", kRemote),
      logging::Text("request", kTarget),
      logging::Text("method", kMethod),
  });
}

logging::Logger& shared(logging::Mode mode, bool devNull, bool sampling) {
  static int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::Options options;
  options.fd = devNull ? nullFd : -1;
  options.errorFd = 2;
  options.write = devNull ? ::write : discard;
  options.sampling = sampling;
  // One logger per configuration, shared by the benchmark's threads as the service shares its own.
  static std::unique_ptr<logging::Logger> loggers[2][2][2];
  auto& slot = loggers[mode == logging::Mode::kProduction][devNull][sampling];
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!slot) slot = std::make_unique<logging::Logger>(mode, options);
  return *slot;
}

void BM_RequestRecordProduction(benchmark::State& state) {
  logging::Logger& logger = shared(logging::Mode::kProduction, false, false);
  for (auto _ : state) logRequest(logger);
}
BENCHMARK(BM_RequestRecordProduction)->Threads(1)->Threads(4);

void BM_RequestRecordDevelopment(benchmark::State& state) {
  logging::Logger& logger = shared(logging::Mode::kDevelopment, false, false);
  for (auto _ : state) logRequest(logger);
}
BENCHMARK(BM_RequestRecordDevelopment)->Threads(1)->Threads(4);

// With the write(2) to /dev/null that the service pays for every record; from several threads,
// what the hand-off of the output's lock costs when writers queue for it (CPU time per record).
void BM_RequestRecordProductionDevNull(benchmark::State& state) {
  logging::Logger& logger = shared(logging::Mode::kProduction, true, false);
  for (auto _ : state) logRequest(logger);
}
BENCHMARK(BM_RequestRecordProductionDevNull)->Threads(1);

void BM_RequestRecordDevelopmentDevNull(benchmark::State& state) {
  logging::Logger& logger = shared(logging::Mode::kDevelopment, true, false);
  for (auto _ : state) logRequest(logger);
}
BENCHMARK(BM_RequestRecordDevelopmentDevNull)->Threads(1)->Threads(4)->Threads(7)->UseRealTime();

// A reader thread that takes everything sent to fd, as the journal does.
void drain(int fd) {
  std::thread([fd] {
    std::vector<char> data(1 << 16);
    while (recv(fd, data.data(), data.size(), 0) > 0) {
    }
  }).detach();
}

// Where standard error is the journal's: records on the journal's stream (a local stream socket)
// against native entries, one datagram each, to a socket that stands in for the journal's.
logging::Logger& journalLogger(bool native) {
  static std::unique_ptr<logging::Logger> loggers[2];
  static std::string socketPath;
  auto& slot = loggers[native];
  if (slot) return *slot;
  logging::Options options;
  options.sampling = false;
  if (native) {
    char dir[] = "/tmp/lumaris-bench-XXXXXX";
    socketPath = std::string(mkdtemp(dir)) + "/journal";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::system_error(errno, std::generic_category(), "bind " + socketPath);
    }
    drain(fd);
    options.fd = -1;
    options.journal = {socketPath, "lumaris-bench"};
  } else {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    drain(pair[1]);
    options.fd = pair[0];
  }
  slot = std::make_unique<logging::Logger>(logging::Mode::kProduction, options);
  return *slot;
}

void BM_RequestRecordProductionJournalStream(benchmark::State& state) {
  logging::Logger& logger = journalLogger(false);
  for (auto _ : state) logRequest(logger);
}
BENCHMARK(BM_RequestRecordProductionJournalStream);

void BM_RequestRecordProductionJournalEntry(benchmark::State& state) {
  logging::Logger& logger = journalLogger(true);
  for (auto _ : state) logRequest(logger);
}
BENCHMARK(BM_RequestRecordProductionJournalEntry);

// A burst of one message: 99 of every 100 records are dropped after the count, one is written.
void BM_RequestRecordSampledOut(benchmark::State& state) {
  logging::Logger& logger = shared(logging::Mode::kProduction, false, true);
  for (int i = 0; i < 200; ++i) logRequest(logger);  // past the window's first 100
  for (auto _ : state) logRequest(logger);
}
BENCHMARK(BM_RequestRecordSampledOut)->Threads(1)->Threads(4);

void BM_SpdlogRequestRecord(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::info);
    return l;
  }();
  for (auto _ : state) {
    double ts =
        static_cast<double>(std::chrono::system_clock::now().time_since_epoch().count()) / 1e9;
    logger->info(
        "{{\"level\":\"info\",\"ts\":{},\"caller\":\"{}\",\"msg\":\"{}\",\"status\":{},\"request-id\":\"{}\","
        "\"took\":{},\"measure.latency\":{},\"remote\":\"{}\",\"request\":\"{}\",\"method\":\"{}\"}}",
        ts,
        "server/logger.cpp:69",
        "request completed",
        200,
        kRequestID,
        static_cast<double>(kLatency.count()) / 1e9,
        kLatency.count(),
        kRemote,
        kTarget,
        kMethod);
  }
}
BENCHMARK(BM_SpdlogRequestRecord)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
