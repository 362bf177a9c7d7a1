// The diagnostics sub-tree of the running binary, read by a real HTTP client and by the
// standard profile reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/profiler-client.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace server {
namespace {

using profilertest::Response;

// Runs one service process for the whole suite and offers helpers to query it, search its log and
// read its profiles with pprof. Because the process is shared, connections and profiles of one
// test are visible in the dumps of the next, so the tests look for their own targets or use lower
// bounds instead of exact totals.
class ProfilerE2ETest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::ServiceOptions options;
    // Fixes the zone name that expectNoCache looks for in the Expires header.
    options.env = {{"TZ", "UTC"}};
    server_ = std::make_unique<testsupport::Service>(options);
    port_ = server_->Port();
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
  }
  static void TearDownTestSuite() { server_.reset(); }
  // The service's working directory and HOME, where the profile reader works too.
  static const std::string& dir() { return server_->Dir(); }

  // Waits up to five seconds for a line of the service's log that holds every one of parts.
  static bool logged(const std::vector<std::string>& parts) {
    // A request's record is written after its later stages have run, so the client can hold the
    // answer before the line exists. Hence the polling; the do-while makes sure the log is looked
    // at once at least.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      const std::string log = server_->Stderr();
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        bool all = true;
        // The parts have to meet on a single line, otherwise the status of one request could be
        // paired with the identifier of another.
        for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  static Response get(const std::string& target, const std::string& headers = "") {
    return profilertest::Request(port_, "GET", target, headers);
  }

  // jemalloc is the allocator of the running binary exactly when it is mapped into it.
  static bool heapProfilingInServer() {
    return testsupport::ReadFile("/proc/" + std::to_string(server_->Proc().Pid()) + "/maps")
               .find("libjemalloc") != std::string::npos;
  }

  // `go tool pprof <flags>` of a profile body; fails the test when the reader refuses it.
  static std::string pprof(const std::vector<std::string>& flags, const std::string& body,
                           const std::string& name) {
    // The name becomes the file name, so a second call with the same name overwrites the earlier
    // profile.
    const std::string file = dir() + "/" + name + ".pb.gz";
    // The temporary stream is flushed and closed at the end of this statement, so the tool finds
    // the complete file.
    std::ofstream(file, std::ios::binary) << body;
    const std::string go =
        std::filesystem::exists("/usr/bin/go") ? "/usr/bin/go" : "/usr/lib/go/bin/go";
    testsupport::RunOptions options;
    options.args = {"tool", "pprof"};
    options.args.insert(options.args.end(), flags.begin(), flags.end());
    options.args.push_back(file);
    // The caches are kept in the service's directory, and GOPROXY=off with GOTOOLCHAIN=local keeps
    // the go command from fetching modules or another toolchain during the test.
    options.env = testsupport::CleanEnv({{"HOME", dir()},
                                         {"GOCACHE", dir() + "/gocache"},
                                         {"GOPATH", dir() + "/gopath"},
                                         {"GOFLAGS", "-mod=mod"},
                                         {"GOTOOLCHAIN", "local"},
                                         {"GOPROXY", "off"},
                                         {"PPROF_TMPDIR", dir()}});
    options.cwd = dir();
    options.timeout = std::chrono::seconds(60);
    const testsupport::RunResult result = testsupport::Run(go, options);
    // Not fatal: the output is returned even after a failure, and the caller's own checks still
    // run on it.
    EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    return result.out;
  }
  static std::string pprofRaw(const std::string& body, const std::string& name) {
    return pprof({"-raw"}, body, name);
  }

  // The sample types line that follows "Samples:" in the raw listing.
  static std::string sampleTypes(const std::string& raw) {
    const std::size_t at = raw.find("Samples:\n");
    if (at == std::string::npos) return "";
    // Skips the nine characters of "Samples:" and its newline. Should the line have no end, the
    // count becomes huge and substr stops at the end of the text.
    const std::size_t start = at + 9;
    std::string line = raw.substr(start, raw.find('\n', start) - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  }

  // Whether a location of the listing names a function of the service's own code.
  static bool namesOwnCode(const std::string& raw,
                           const std::string& pattern = "(server|http|prof)::") {
    // The search starts at the locations, so a match in the header or the sample lines above them
    // does not count.
    const std::size_t at = raw.find("\nLocations\n");
    if (at == std::string::npos) return false;
    return std::regex_search(raw.substr(at), std::regex(pattern));
  }

  static void expectNoCache(const Response& r) {
    // An absent header is compared as an empty string, so it fails the check with a readable
    // message instead of reading an empty optional.
    EXPECT_EQ(r.Header("Cache-Control").value_or(""),
              "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
    EXPECT_EQ(r.Header("Pragma").value_or(""), "no-cache");
    EXPECT_EQ(r.Header("X-Accel-Expires").value_or(""), "0");
    // The server runs in UTC.
    EXPECT_EQ(r.Header("Expires").value_or(""), "Thu, 01 Jan 1970 00:00:00 UTC");
  }

  static inline int port_ = 0;
  static inline std::unique_ptr<testsupport::Service> server_;
};

TEST_F(ProfilerE2ETest, EdgeCasesOfTheSubTree) {
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    int status;
    const char* location;  // nullptr: none expected
    const char* body;      // nullptr: not checked
    bool noCache;          // answered by the sub-tree: no-cache headers, and logged
    const char* heapText =
        nullptr;  // status 0: this 400 text with heap profiles, else their absence
  };
  const Case cases[] = {
      {"GET",
       "/profiler",
       "",
       301,
       "/profiler/pprof/",
       "<a href=\"/profiler/pprof/\">Moved Permanently</a>.\n\n",
       true},
      {"GET", "/profiler/", "", 301, "/profiler/pprof/", nullptr, true},
      {"HEAD", "/profiler", "", 405, nullptr, "", true},
      {"POST", "/profiler", "", 405, nullptr, "", true},
      {"GET", "/profiler/pprof", "", 301, "/profiler/pprof/", nullptr, true},
      {"GET", "/profiler/pprof?debug=1", "", 301, "/profiler/pprof/?debug=1", nullptr, true},
      {"GET", "/profiler/pprof/symbol", "", 200, nullptr, "num_symbols: 1\n", true},
      {"POST", "/profiler/pprof/symbol", "Content-Type: text/plain\r\n", 415, nullptr, "", false},
      {"GET", "/profiler/nosuch", "", 404, nullptr, "404 page not found\n", true},
      {"GET",
       "/profiler/pprof/heap?seconds=0",
       "",
       0,
       nullptr,
       nullptr,
       true,
       "invalid value for \"seconds\" - must be a positive integer\n"},
      {"GET",
       "/profiler/pprof/heap?seconds=2&debug=1",
       "",
       0,
       nullptr,
       nullptr,
       true,
       "seconds and debug params are incompatible\n"},
      {"GET", "/pprof/heap", "", 404, nullptr, "404 page not found\n", false},
      {"GET", "/debug/pprof/", "", 404, nullptr, "404 page not found\n", false},
      {"GET", "/vars", "", 404, nullptr, "404 page not found\n", false},
      {"GET", "/profilers", "", 404, nullptr, "404 page not found\n", false},
  };
  const bool heap = heapProfilingInServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // headers[0] is the terminating zero for an empty string, so a POST gets a body just when its
    // row gives headers. The POST to /profiler therefore goes out without one.
    const std::string body = std::string(c.method) == "POST" && c.headers[0] ? "0x1234" : "";
    const Response r = profilertest::Request(port_, c.method, c.target, c.headers, body);
    // With heap profiles these rows give 400 and their own text; without them the parameters no
    // longer matter and the answer is 500.
    if (c.status == 0) {
      // The heap's delta check, or the heap's absence where the build has no heap profiles.
      EXPECT_EQ(r.status, heap ? 400 : 500);
      EXPECT_EQ(r.body, heap ? c.heapText : "heap profiling is not available in this build\n");
      EXPECT_EQ(r.Header("X-Profiler-Error").value_or(""), "1");
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    // The identifier is expected on every answer, including those given outside the sub-tree.
    EXPECT_TRUE(r.Header("X-Quendo-Request-Id").has_value());
    // "(none)" stands for absence on both sides, so a Location header that no row asked for fails
    // as well.
    EXPECT_EQ(r.Header("Location").value_or("(none)"), c.location ? c.location : "(none)");
    // An empty string is a real expectation, that of an empty body; a null pointer alone skips the
    // check.
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.noCache) {
      expectNoCache(r);
      const std::string status = std::to_string(r.status);
      // The identifier taken from this very answer ties the line to this request, so a similar
      // request from another test cannot satisfy the search. The target is compared with its
      // query, for example "/profiler/pprof?debug=1".
      EXPECT_TRUE(logged({"request completed",
                          "\"status\": " + status,
                          r.Header("X-Quendo-Request-Id").value_or("?"),
                          std::string("\"request\": \"") + c.target + "\"",
                          std::string("\"method\": \"") + c.method + "\""}))
          << "no log record";
    } else {
      // For these rows just the missing header is checked; nothing is said about a log record.
      EXPECT_FALSE(r.Header("Cache-Control").has_value());
    }
  }
}

TEST_F(ProfilerE2ETest, IndexIsServedForEveryUnnamedPathBelowPprof) {
  // An unknown name and a known one with a trailing slash both get the index with status 200,
  // while /profiler/nosuch, one level up, gives 404 in the test above.
  for (const char* target :
       {"/profiler/pprof/", "/profiler/pprof/nosuch", "/profiler/pprof/heap/"}) {
    SCOPED_TRACE(target);
    const Response r = get(target, "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
    // Has to be fatal, since Gunzip throws on a body that is not compressed.
    ASSERT_EQ(r.Header("Content-Encoding").value_or(""), "gzip");
    const std::string page = profilertest::Gunzip(r.body);
    std::size_t last = 0;
    for (const char* name : {"allocs",
                             "block",
                             "cmdline",
                             "heap",
                             "mutex",
                             "profile",
                             "tasks",
                             "threadcreate",
                             "trace"}) {
      // Each link has to start further into the page than the one before, which pins the
      // alphabetical order of the list. The closing quote in the pattern makes sure that the link
      // ends after debug=1.
      const std::size_t at = page.find(std::string("href=\"") + name + "?debug=1\"");
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_GT(at, last) << name << " out of order";
      last = at;
    }
    EXPECT_NE(page.find("href=\"tasks?debug=2\""), std::string::npos);
  }
}

TEST_F(ProfilerE2ETest, CommandLineAndExportedVariables) {
  const Response cmdline = get("/profiler/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The arguments are joined by a zero byte, with none after the last. It is built as
  // std::string(1, '\0') because a "\0" literal would be taken as an empty string.
  EXPECT_EQ(cmdline.body, std::string(LUMARIS_BINARY) + std::string(1, '\0') + "serve");

  const Response vars = get("/profiler/vars");
  EXPECT_EQ(vars.status, 200);
  EXPECT_EQ(vars.Header("Content-Type").value_or(""), "application/json");
  EXPECT_FALSE(vars.Header("X-Content-Type-Options").has_value());
  // Compared byte for byte, so the order of the keys and the line breaks are fixed here; the
  // values within memstats are left open.
  const std::string head =
      "{\n\"cmdline\": [\"" + std::string(LUMARIS_BINARY) + "\",\"serve\"],\n\"memstats\": {";
  EXPECT_EQ(vars.body.substr(0, head.size()), head) << vars.body;
  const std::string file = dir() + "/vars.json";
  std::ofstream(file) << vars.body;
  testsupport::RunOptions options;
  // With -c the file arrives as sys.argv[1]. A Python dict keeps the order of the document, so the
  // printed list proves both that there are exactly two keys and which one comes first.
  options.args = {"-c",
                  "import json,sys; d=json.load(open(sys.argv[1])); print(list(d)); "
                  "assert isinstance(d['memstats'], dict)",
                  file};
  options.env = testsupport::CleanEnv();
  const testsupport::RunResult py = testsupport::Run("/usr/bin/python3", options);
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, "['cmdline', 'memstats']\n");
}

TEST_F(ProfilerE2ETest, SymbolLookUpNamesAnAddressFromAProfile) {
  // An address of our own code, taken from the task profile's text form ("@ 0x..." stacks) or,
  // failing that, from a raw profile listing.
  const Response tasks = get("/profiler/pprof/tasks");
  ASSERT_EQ(tasks.status, 200);
  const std::string raw = pprofRaw(tasks.body, "tasks-for-symbols");
  std::smatch m;
  // Matches a location line such as "  12: 0x55d0 M=1 server::name". Group 1 is the address, group
  // 2 the function up to the first space, which may cut it inside its parameter list.
  const std::regex ownLocation(R"(\n\s+\d+: (0x[0-9a-f]+) M=\d+ ((server|http)::\S+))");
  ASSERT_TRUE(std::regex_search(raw, m, ownLocation)) << raw;
  const std::string address = m[1];
  // The entries are separated by plus signs. Neither "0" nor "junk" may produce a line, as the
  // loop expects the address straight after the count line. The content type matters: the same
  // path refuses text/plain with 415 in the edge cases above.
  const std::string post = profilertest::Request(port_,
                                                 "POST",
                                                 "/profiler/pprof/symbol",
                                                 "Content-Type: text/html\r\n",
                                                 "0+junk+" + address)
                               .body;
  const std::string query = get("/profiler/pprof/symbol?" + address + "+0x0").body;
  for (const std::string& body : {post, query}) {
    ASSERT_TRUE(body.starts_with("num_symbols: 1\n" + address + " ")) << body;
    // Just the part before the parenthesis is compared, because group 2 may hold an incomplete
    // parameter list.
    EXPECT_NE(body.find(m[2].str().substr(0, m[2].str().find('('))), std::string::npos) << body;
  }
}

TEST_F(ProfilerE2ETest, NamedProfilesAreReadByThePprofTool) {
  // Live memory made by the service's own code: connections that keep a large request head.
  std::vector<std::unique_ptr<profilertest::Connection>> held;
  // No "Connection: close" is sent and the objects stay in held until the test ends, so four heads
  // of over 900000 bytes each belong to open connections while the profiles are taken.
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<profilertest::Connection>(port_));
    held.back()->SendAll("GET /profiler/pprof/cmdline HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                         std::string(900000, 'p') + "\r\n\r\n");
    EXPECT_EQ(held.back()->Receive(false).status, 200);
  }
  for (int i = 0; i < 50; ++i) get("/profiler/pprof/", "Accept-Encoding: gzip\r\n");

  struct Case {
    const char* target;
    const char* filename;
    const char* types;  // "[dflt]" marks the default view
    bool heapView;
  };
  // heap and allocs list the same four sample types and differ in the default: inuse_space for
  // heap, alloc_space for allocs. A seconds parameter leaves the types alone and adds "-delta" to
  // the file name.
  const Case cases[] = {
      {"/profiler/pprof/tasks", "tasks", "tasks/count threads/count", false},
      {"/profiler/pprof/threadcreate", "threadcreate", "threadcreate/count", false},
      {"/profiler/pprof/mutex", "mutex", "contentions/count delay/nanoseconds", false},
      {"/profiler/pprof/block", "block", "contentions/count delay/nanoseconds", false},
      {"/profiler/pprof/block?seconds=1",
       "block-delta",
       "contentions/count delay/nanoseconds",
       false},
      {"/profiler/pprof/tasks?seconds=1", "tasks-delta", "tasks/count threads/count", false},
      {"/profiler/pprof/heap?gc=1",
       "heap",
       "alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes[dflt]",
       true},
      {"/profiler/pprof/allocs",
       "allocs",
       "alloc_objects/count alloc_space/bytes[dflt] inuse_objects/count inuse_space/bytes",
       true},
      {"/profiler/pprof/allocs?seconds=1",
       "allocs-delta",
       "alloc_objects/count alloc_space/bytes[dflt] inuse_objects/count inuse_space/bytes",
       true},
      {"/profiler/pprof/heap?seconds=1",
       "heap-delta",
       "alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes[dflt]",
       true},
  };
  const bool heap = heapProfilingInServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target);
    // Without heap profiles the four heap rows must be refused in the same way, and there is no
    // body for the reader, hence the continue.
    if (c.heapView && !heap) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.Header("X-Profiler-Error").value_or(""), "1");
      EXPECT_EQ(r.body, "heap profiling is not available in this build\n");
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(r.Header("Content-Disposition").value_or(""),
              std::string("attachment; filename=\"") + c.filename + "\"");
    const std::string raw = pprofRaw(r.body, c.filename);
    EXPECT_EQ(sampleTypes(raw), c.types) << raw;
    // Contention and delta profiles may rightly hold no samples; the rest show our own frames.
    const bool mayBeEmpty = std::string(c.filename).find("delta") != std::string::npos ||
                            std::string(c.filename) == "mutex" ||
                            std::string(c.filename) == "block";
    if (!mayBeEmpty) {
      EXPECT_TRUE(namesOwnCode(raw)) << raw;
    }
  }
}

// The standard tool's own views of the tasks profile say where the tasks are.
TEST_F(ProfilerE2ETest, TasksProfileShowsTasksByStateAndStage) {
  // Connections in the middle of a request head: their tasks are reading it.
  std::vector<std::unique_ptr<profilertest::Connection>> reading;
  // The blank line that would end the head is left out, so the service keeps waiting for more and
  // the tasks stay in that state as long as reading holds the connections.
  for (int i = 0; i < 5; ++i) {
    reading.push_back(std::make_unique<profilertest::Connection>(port_));
    reading.back()->SendAll("GET /ping HTTP/1.1\r\nHost: x\r\n");
  }
  std::string top, tags;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Follows the columns of -top: flat, flat%, sum%, cum, cum%, name. From "5 62.50% 62.50% 5
  // 62.50% reading request" group 1 takes the flat count, 5.
  const std::regex readingLine(R"((\d+)\s+\S+%\s+\S+%\s+\d+\s+\S+%\s+reading request\n)");
  std::smatch m;
  // The service may not have taken up all five connections when the first profile is made, so each
  // round fetches a new one until the count is reached or the time is up.
  do {
    const Response r = get("/profiler/pprof/tasks");
    ASSERT_EQ(r.status, 200);
    top = pprof({"-top", "-sample_index=tasks"}, r.body, "tasks-top");
    tags = pprof({"-tags", "-sample_index=tasks"}, r.body, "tasks-tags");
  } while (!(std::regex_search(top, m, readingLine) && std::stoi(m[1]) >= 5) &&
           std::chrono::steady_clock::now() < deadline);
  // The loop can also end by its deadline, so the search is repeated on the last listing. This
  // also makes m valid for the check below.
  ASSERT_TRUE(std::regex_search(top, m, readingLine)) << top;
  // A lower bound, because another connection may be reading a request head at the same moment.
  EXPECT_GE(std::stoi(m[1]), 5) << top;
  // The request that asked for the profile is inside the stages, its handler innermost.
  EXPECT_NE(top.find("handling"), std::string::npos) << top;
  EXPECT_NE(top.find("/pprof/tasks"), std::string::npos) << top;
  EXPECT_NE(tags.find("reading request"), std::string::npos) << tags;
  EXPECT_NE(tags.find("state"), std::string::npos) << tags;
}

TEST_F(ProfilerE2ETest, NamedProfileTextFormIsCompressedForGzipClients) {
  for (const char* name : {"tasks", "heap"}) {
    SCOPED_TRACE(name);
    const Response r =
        get(std::string("/profiler/pprof/") + name + "?debug=1", "Accept-Encoding: gzip\r\n");
    // Without heap profiles the text form is refused as well, and the checks on type and encoding
    // do not apply.
    if (std::string(name) == "heap" && !heapProfilingInServer()) {
      EXPECT_EQ(r.status, 500);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    // The text form is meant to be shown, so it lacks the attachment header that the binary form
    // carries.
    EXPECT_FALSE(r.Header("Content-Disposition").has_value());
    ASSERT_EQ(r.Header("Content-Encoding").value_or(""), "gzip");
    EXPECT_FALSE(profilertest::Gunzip(r.body).empty());
  }
  // Sent without Accept-Encoding, so the body can be searched directly. The request finds itself
  // in the dump, because it is still being handled while the dump is written.
  const Response full = get("/profiler/pprof/tasks?debug=2");
  EXPECT_EQ(full.status, 200);
  EXPECT_NE(full.body.find("/profiler/pprof/tasks?debug=2"), std::string::npos)
      << "the dump shows requests in hand";
}

TEST_F(ProfilerE2ETest, CpuProfileUnderLoadNamesTheRequestHandling) {
  // launch::async starts the request at once on its own thread. A deferred one would not run
  // before get(), and the loop below would never see it ready.
  auto profile =
      std::async(std::launch::async, [] { return get("/profiler/pprof/profile?seconds=2"); });
  // Index pages over one keep-alive connection until the profile is back (bounded in count and
  // time): the whole window under load, so that its samples are many (5000 took a tenth of it).
  profilertest::Connection load(port_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < end; ++i) {
    // A wait of zero seconds just asks for the state, so the load is not held up.
    if (profile.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    load.SendAll("GET /profiler/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n");
    // Each answer is read in full before the next request goes out; otherwise the answers would
    // pile up on the shared connection.
    ASSERT_EQ(load.Receive(false).status, 200);
  }
  const Response r = profile.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition").value_or(""), "attachment; filename=\"profile\"");
  const std::string raw = pprofRaw(r.body, "cpu");
  EXPECT_EQ(sampleTypes(raw), "samples/count cpu/nanoseconds");
  // Narrower than the default pattern: the samples have to name the functions behind the index
  // page or the router, which is the work that the load causes.
  EXPECT_TRUE(
      namesOwnCode(raw, "server::(serveIndex|indexPage|indexEntries|htmlEscape)|http::Router"))
      << raw;
}

TEST_F(ProfilerE2ETest, TraceHoldsTheRequestsOfItsWindow) {
  // The window is given as a fraction, so this also covers a seconds value that is not a whole
  // number.
  auto trace =
      std::async(std::launch::async, [] { return get("/profiler/pprof/trace?seconds=1.5"); });
  // Requests during the window; the trace request's own task runs through it as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pause above gives the trace time to start, and about 1.2 of its 1.5 seconds remain for
  // these five requests to begin and end inside the window.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/profiler/pprof/cmdline").status, 200);
  const Response r = trace.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition").value_or(""), "attachment; filename=\"trace\"");
  const std::string file = dir() + "/trace.json";
  std::ofstream(file) << r.body;
  testsupport::RunOptions options;
  // The script pairs the begin and end events of "request" by tid and checks that no span ends
  // before it begins. An end whose begin lies before the window is skipped, and a begin without an
  // end is not counted.
  options.args = {"-c",
                  R"(
import json, sys
d = json.load(open(sys.argv[1]))
spans = {}
done = 0
for e in d["traceEvents"]:
    if e.get("name") != "request": continue
    if e["ph"] == "B": spans[e["tid"]] = e["ts"]
    elif e["ph"] == "E" and e["tid"] in spans:
        assert e["ts"] >= spans.pop(e["tid"])
        done += 1
print(done)
)",
                  file};
  options.env = testsupport::CleanEnv();
  const testsupport::RunResult py = testsupport::Run("/usr/bin/python3", options);
  ASSERT_EQ(py.status, 0) << py.err << r.body;
  // The five command line requests have to be complete; further spans in the window may raise the
  // number.
  EXPECT_GE(std::stoi(py.out), 5) << r.body;
}

TEST_F(ProfilerE2ETest, SecondCpuProfileOrTraceIsRefusedAtOnce) {
  struct Case {
    const char* target;
    const char* refusal;
  };
  const Case cases[] = {
      {"/profiler/pprof/profile?seconds=2",
       "Could not enable CPU profiling: cpu profiling already in use\n"},
      {"/profiler/pprof/trace?seconds=2", "Could not enable tracing: tracing is already enabled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::mutex m;
    std::vector<Response> arrivals;  // in the order the answers came back
    // Each thread adds its answer when it arrives, under the lock since both write to the same
    // vector. The position in arrivals therefore tells which answer came first, not which request
    // was sent first.
    auto send = [&] {
      Response r = get(c.target);
      std::lock_guard lock(m);
      arrivals.push_back(std::move(r));
    };
    std::thread first(send);
    // Start the second once the first is in hand, as the task dump shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The dump lists the targets of requests in hand. Starting the second thread without this wait
    // could let it overtake the first.
    while (get("/profiler/pprof/tasks?debug=1").body.find(c.target) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread second(send);
    // The order of the joins does not affect arrivals. Once both are done the vector can be read
    // without the lock.
    second.join();
    first.join();
    ASSERT_EQ(arrivals.size(), 2u);
    // The refusal is in first place although it was sent second: the accepted request is busy for
    // its two seconds, so a refusal that waited for it would come back last and fail here.
    EXPECT_EQ(arrivals[0].status, 500);
    EXPECT_EQ(arrivals[0].body, c.refusal);
    EXPECT_EQ(arrivals[0].Header("X-Profiler-Error").value_or(""), "1");
    EXPECT_FALSE(arrivals[0].Header("Content-Disposition").has_value());
    EXPECT_EQ(arrivals[1].status, 200);
  }
}

// Pending delta profiles each hold a first snapshot: only a few are pending at once.
TEST_F(ProfilerE2ETest, DeltaProfilesBeyondAFewAtOnceAreRefused) {
  // The three seconds have to cover the polling and both refused requests below, as a window that
  // closes earlier would free a place.
  const std::string target = "/profiler/pprof/threadcreate?seconds=3";
  std::vector<std::future<Response>> pending;
  // The lambdas refer to target, which is declared before pending and so outlives it. The
  // destructor of such a future waits for its request, even when an ASSERT leaves the test early.
  for (int i = 0; i < 4; ++i)
    pending.push_back(std::async(std::launch::async, [&] { return get(target); }));
  // All four are waiting out their window, as the task dump shows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto waiting = [&] {
    const std::string dump = get("/profiler/pprof/tasks?debug=1").body;
    const std::size_t at = dump.find(target);
    // Steps back from the target to the start of its line and reads the number there, the count of
    // tasks that share the entry: a line starting with "4 " gives 4. On the first line rfind
    // returns npos, and adding 1 wraps to position 0.
    return at == std::string::npos ? 0 : std::stoi(dump.substr(dump.rfind('\n', at) + 1));
  };
  while (waiting() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Fatal, because the refusals below are expected just while four are really pending.
  ASSERT_EQ(waiting(), 4);

  // Neither is a threadcreate profile, so the limit has to count delta profiles of different kinds
  // together.
  for (const char* another :
       {"/profiler/pprof/tasks?seconds=1", "/profiler/pprof/block?seconds=1"}) {
    const Response refused = get(another);
    EXPECT_EQ(refused.status, 500) << another;
    EXPECT_EQ(refused.body,
              "Could not take a delta profile: 4 delta profiles are already being taken\n");
    EXPECT_EQ(refused.Header("X-Profiler-Error").value_or(""), "1");
  }
  // The refusals must not disturb the four that were pending. Collecting them all also makes sure
  // they are over before a new one is asked for.
  for (std::future<Response>& r : pending) EXPECT_EQ(r.get().status, 200);
  // Their places are free again.
  EXPECT_EQ(get("/profiler/pprof/threadcreate?seconds=1").status, 200);
}

}  // namespace
}  // namespace server
