// The configuration's search, reading and environment overlay, in process through its two
// entries. Every case runs in a child process of its own: the record, the working directory and
// the environment are process-wide, and faults end the process.
#include <lumaris/config/config.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <lumaris/io/fd.h>
#include <lumaris/utils/file.h>
#include "tests/config/fixture.h"

namespace {

using configtest::ScratchDir;

// text without its colour sequences (escape, "[", digits, ";" or "?", "m").
std::string withoutColour(const std::string& text) {
  // A sequence is dropped only when it has at least one parameter character and its closing "m";
  // anything else stays in the text, where a comparison will show it.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // For "\x1b[31mE" at i = 0 the search starts at index 2 and stops at 4, the "m"; i becomes 4
      // and the loop's own step goes on to "E".
      std::size_t end = text.find_first_not_of("0123456789;?", i + 2);
      if (end != std::string::npos && end > i + 2 && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// status holds the exit code, or 128 plus the signal number for a child that was killed: signal 11
// reads 139 and cannot pass for the 0 or 1 the tests expect.
struct ChildOutcome {
  int status = -1;
  std::string out;  // standard output, colour sequences removed
};

// Runs body in a child whose standard output is captured; the child ends with 0 after body.
ChildOutcome inChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered in the parent would be copied by fork and then written into the pipe by
  // the child's own flush.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    body();
    // _exit does not flush stdio, so the captured text would be lost without this. _exit is used
    // because the child must not run the exit handlers and static destructors copied from the test
    // program.
    std::fflush(stdout);
    _exit(0);
  }
  // The read below ends only when every write end of the pipe is closed, so the parent's copy has
  // to go first.
  close(fds[1]);
  ChildOutcome outcome;
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // waiting first would then hang both processes.
  io::ReadAll(fds[0], outcome.out);
  close(fds[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  outcome.out = withoutColour(outcome.out);
  return outcome;
}

void printRecord(const config::Configuration& record) {
  std::printf("Port=%s|Web=%s", record.Server.Port.c_str(), record.Paths.Web.c_str());
}

// Must build the same layout as printRecord, since the tests compare the two as whole strings.
std::string record(const std::string& port, const std::string& web) {
  return "Port=" + port + "|Web=" + web;
}
std::string block(const std::string& message) { return "ERROR:\n " + message + "\n"; }

// A searched file's values never survive the overlay, so a file shows that it was read by its
// fault: one that names where it lies.
std::string marked(const std::string& place) { return "Server: " + place + "\n"; }
// A plain word where the group Server needs a mapping gives this message with the word in it, so
// place tells which directory's file was read. place must stay within ten characters, as the
// decoder shortens longer values in its messages.
std::string markedFault(const std::string& place) {
  return block("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `" + place +
               "` into config.Server");
}
const std::string kDefaults = record("80", "/srv/web/");

// The environment of a case: only the given variables of the overlay are set.
void setOverlayEnvironment(const std::map<std::string, std::string>& variables) {
  for (const char* name :
       {"SERVER_SERVER_PORT", "SERVER_PORT", "PATHS_PATH_WEB", "PATH_WEB", "server_port"}) {
    unsetenv(name);
  }
  for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
}

// The first variable that is set wins, and the default applies only when neither is. Being set is
// what counts: an empty SERVER_SERVER_PORT gives an empty port though SERVER_PORT is 81. Values
// keep their blanks, and names match by case.
TEST(ConfigOverlay, VariablesThenDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{}, record("80", "/srv/web/")},
      {{{"SERVER_PORT", "81"}}, record("81", "/srv/web/")},
      {{{"SERVER_SERVER_PORT", "82"}, {"SERVER_PORT", "81"}}, record("82", "/srv/web/")},
      {{{"SERVER_SERVER_PORT", ""}, {"SERVER_PORT", "81"}}, record("", "/srv/web/")},
      {{{"SERVER_PORT", ""}}, record("", "/srv/web/")},
      {{{"SERVER_PORT", " 81 "}}, record(" 81 ", "/srv/web/")},
      {{{"server_port", "81"}}, record("80", "/srv/web/")},
      {{{"PATH_WEB", "/w"}}, record("80", "/w")},
      {{{"PATHS_PATH_WEB", "/first"}, {"PATH_WEB", "/second"}}, record("80", "/first")},
      {{{"PATHS_PATH_WEB", ""}, {"PATH_WEB", "/second"}}, record("80", "")},
  };
  ScratchDir scratch;
  // The file gives both fields a value that no row expects: a field without a variable takes its
  // default, not what the searched file says.
  scratch.write("config.yaml", "Server: {Port: from-file}\nPaths: {Web: from-file}\n");
  for (const Case& c : cases) {
    ChildOutcome outcome = inChild([&] {
      // 99 marks a failed set-up, apart from 0 for a normal end and 1 for a reported fault.
      if (chdir(scratch.path().c_str()) != 0) _exit(99);
      setOverlayEnvironment(c.env);
      printRecord(config::GetConfiguration());
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.expected) << testing::PrintToString(c.env);
  }
}

// Every field of the record, in declared order: "a|b|...".
std::string values(config::Configuration record) {
  std::string out;
  for (const config::Field& field : config::kFields) {
    out += (out.empty() ? "" : "|") + field.in(record);
  }
  return out;
}

// Each declared field by its own key and its own variables, the others untouched: a row whose
// accessor reaches another field's member shows here.
TEST(ConfigFields, EachByItsKeyAndVariables) {
  ScratchDir scratch;
  // An empty file still counts as found, so the cases without -l end their search here and do not
  // depend on the home or system directory.
  scratch.write("config.yaml", "");
  for (const config::Field& chosen : config::kFields) {
    const std::string name = std::string(chosen.group) + "." + std::string(chosen.key);
    const std::array<std::string, 2> variables = config::Variables(chosen);
    scratch.write("one.yaml",
                  std::string(chosen.group) + ":\n  " + std::string(chosen.key) + ": marker\n");
    struct Case {
      std::map<std::string, std::string> env;
      bool named;  // read one.yaml with -l, else search (and find the empty config.yaml)
      std::string value;
    };
    const Case cases[] = {
        {{}, true, "marker"},
        {{{variables[0], "first"}, {variables[1], "second"}}, false, "first"},
        {{{variables[1], "second"}}, false, "second"},
    };
    for (const Case& c : cases) {
      ChildOutcome outcome = inChild([&] {
        if (chdir(scratch.path().c_str()) != 0) _exit(99);
        // Goes through the declared fields rather than the fixed list of setOverlayEnvironment, so
        // a newly added field is cleared as well.
        for (const config::Field& field : config::kFields) {
          for (const std::string& variable : config::Variables(field)) unsetenv(variable.c_str());
        }
        for (const auto& [variable, value] : c.env) setenv(variable.c_str(), value.c_str(), 1);
        // Has to run before GetConfiguration, which otherwise starts the search; the record read
        // here is then returned without overlay or defaults.
        if (c.named) config::InitializeConfigFromFile("one.yaml");
        std::printf("%s", values(config::GetConfiguration()).c_str());
      });
      config::Configuration expected;
      for (const config::Field& field : config::kFields) {
        // A file named on the command line leaves absent fields empty, while a search fills them
        // with their defaults. The chosen field is set after this loop because the loop writes it
        // too.
        field.in(expected) = c.named ? "" : std::string(field.defaultValue);
      }
      chosen.in(expected) = c.value;
      EXPECT_EQ(outcome.status, 0) << name;
      EXPECT_EQ(outcome.out, values(expected)) << name << " " << testing::PrintToString(c.env);
    }
  }
}

// Directories of one search: the working directory and $HOME, with files placed per case.
struct SearchCase {
  const char* name;
  std::map<std::string, std::string> files;  // relative name in the scratch directory -> content
  std::vector<std::string> directories;      // relative names made as directories
  std::optional<std::string> home;  // $HOME relative to the scratch directory; unset when absent
  std::string expected;             // the record, or the error block
  bool reachesSystemDirectory = false;  // the search goes on to /etc/lumaris/.config
};

// GoogleTest prints a case through this function, found by the argument's type, instead of dumping
// the bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class ConfigSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(ConfigSearch, FirstDirectoryWithAFileWins) {
  const SearchCase& c = GetParam();
  // The rows marked this way expect the defaults because no file is found, which holds only where
  // the system directory has none either.
  if (c.reachesSystemDirectory && utils::FileExists("/etc/lumaris/.config/config.yaml")) {
    GTEST_SKIP() << "this machine has /etc/lumaris/.config/config.yaml";
  }
  ScratchDir scratch;
  for (const auto& [name, text] : c.files) scratch.write(name, text);
  for (const std::string& name : c.directories) scratch.mkdir(name);
  // Made in every case, since a row may place no file below cwd and the child still has to enter
  // it.
  scratch.mkdir("cwd");
  std::string expected = c.expected;
  ChildOutcome outcome = inChild([&] {
    if (chdir((scratch.path() + "/cwd").c_str()) != 0) _exit(99);
    if (c.home) {
      // An empty home is passed on as it is; joined to the scratch path it would name the scratch
      // directory itself.
      setenv("HOME", c.home->empty() ? "" : (scratch.path() + "/" + *c.home).c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    setOverlayEnvironment({});
    printRecord(config::GetConfiguration());
  });
  EXPECT_EQ(outcome.out, expected);
  // rfind from position 0 tests only the start of the text: an expected error block calls for exit
  // code 1, a record for 0.
  EXPECT_EQ(outcome.status, expected.rfind("ERROR:", 0) == 0 ? 1 : 0);
}

const std::string kGood1 = "Server: {Port: 1}\n";
const std::string kGood2 = "Server: {Port: 2}\nPaths: {Web: two}\n";

const std::string kCwd = "cwd/config.yaml";
const std::string kHome = "home/lumaris/.config/config.yaml";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Places, ConfigSearch,
    testing::Values(
        SearchCase{"WorkingDirectoryFirst", {{kCwd, marked("cwd")}, {kHome, marked("home")}}, {},
                   "home", markedFault("cwd")},
        SearchCase{"GoodFileEndsSearch", {{kCwd, kGood1}, {kHome, marked("home")}}, {},
                   "home", kDefaults},
        SearchCase{"HomeNext", {{kHome, marked("home")}}, {}, "home", markedFault("home")},
        SearchCase{"HomeNameCleaned", {{kHome, marked("home")}}, {"other"}, "other/../home//",
                   markedFault("home")},
        SearchCase{"HomeFaultEndsSearch", {{kHome, configtest::kBroken}}, {}, "home",
                   block(configtest::brokenMessage())},
        SearchCase{"DirectoryNamedConfigSkipped", {{kHome, marked("home")}}, {kCwd}, "home",
                   markedFault("home")},
        SearchCase{"HomeConfigDirectorySkipped", {}, {kHome}, "home", kDefaults, true},
        SearchCase{"HomeWithoutConfig", {{"home/lumaris/config.yaml", marked("home")}}, {}, "home",
                   kDefaults, true},
        SearchCase{"HomeUnset", {{"lumaris/.config/config.yaml", marked("home")}}, {}, std::nullopt,
                   kDefaults, true},
        SearchCase{"HomeEmpty", {{"lumaris/.config/config.yaml", marked("home")}}, {}, "",
                   kDefaults, true},
        SearchCase{"EmptyFileEndsSearch", {{kCwd, ""}, {kHome, marked("home")}}, {}, "home",
                   kDefaults},
        SearchCase{"WorkingDirectoryFault", {{kCwd, "Server:\n\tPort: 1\n"}}, {}, "home",
                   block("yaml: line 2: found character that cannot start any token")}),
    [](const testing::TestParamInfo<SearchCase>& p) { return std::string(p.param.name); });
// clang-format on

TEST(ConfigSearchSkips, UndeterminableWorkingDirectory) {
  ScratchDir scratch;
  scratch.write("home/lumaris/.config/config.yaml", marked("home"));
  std::string gone = scratch.mkdir("gone");
  ChildOutcome outcome = inChild([&] {
    // The child removes the directory it stands in, so its working directory has no name any more
    // and the search must go on to $HOME.
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(99);
    setenv("HOME", (scratch.path() + "/home").c_str(), 1);
    config::GetConfiguration();
    std::printf("returned");
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, markedFault("home"));
}

TEST(ConfigGet, SearchThenOverlayOnce) {
  ScratchDir scratch;
  scratch.write("config.yaml", kGood2);
  ChildOutcome outcome = inChild([&] {
    if (chdir(scratch.path().c_str()) != 0) _exit(99);
    setOverlayEnvironment({{"SERVER_PORT", "8081"}});
    const config::Configuration& first = config::GetConfiguration();
    printRecord(first);
    // Neither a new file nor a changed environment reaches a record that exists.
    scratch.write("config.yaml", configtest::kBroken);
    setOverlayEnvironment({{"SERVER_PORT", "9"}});
    const config::Configuration& second = config::GetConfiguration();
    std::printf("/%s", &first == &second ? "same" : "other");
    printRecord(second);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, record("8081", "/srv/web/") + "/same" + record("8081", "/srv/web/"));
}

TEST(ConfigGet, FileFromCommandLineIsFinal) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {kGood2, record("2", "two")},
      {"Paths: {Web: w}\n", record("", "w")},
      {"", record("", "")},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    std::string name = scratch.write("named.yaml", c.text);
    // A search would stop on this file with a fault, so the test also shows that naming a file
    // replaces the search.
    scratch.write("config.yaml", configtest::kBroken);
    ChildOutcome outcome = inChild([&] {
      if (chdir(scratch.path().c_str()) != 0) _exit(99);
      // With the overlay the port would be 1 and the web path /p, and no row expects either.
      setOverlayEnvironment(
          {{"SERVER_SERVER_PORT", "1"}, {"SERVER_PORT", "2"}, {"PATH_WEB", "/p"}});
      config::InitializeConfigFromFile("named.yaml");
      printRecord(config::GetConfiguration());
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.expected) << c.text;
  }
}

TEST(ConfigReadFile, FaultsEndTheProcessWithTheirText) {
  ScratchDir scratch;
  scratch.write("bad.yaml", "Server:\n  Port: [1]\nPaths: 1\n");
  // The percent signs in the name would garble a message that was used as a printf format; the
  // rows below expect them to come out unchanged.
  scratch.write("100%s%d.yaml", "Server: {Port: *x}\n");
  scratch.mkdir("dir.yaml");
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"absent.yaml", "open absent.yaml: no such file or directory"},
      {"./missing/../absent.yaml", "open ./missing/../absent.yaml: no such file or directory"},
      {"dir.yaml", "read dir.yaml: is a directory"},
      {"bad.yaml/x", "open bad.yaml/x: not a directory"},
      {"bad.yaml",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string\n  line 3: cannot unmarshal !!int `1` into config.Paths"},
      {"100%s%d.yaml", "yaml: unknown anchor 'x' referenced"},
      {"100%s%d.yam", "open 100%s%d.yam: no such file or directory"},
  };
  for (const Case& c : cases) {
    ChildOutcome outcome = inChild([&] {
      if (chdir(scratch.path().c_str()) != 0) _exit(99);
      config::InitializeConfigFromFile(c.name);
      std::printf("returned");
    });
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.out, block(c.message)) << c.name;
  }
}

TEST(ConfigReadFile, OversizedFileRefused) {
  ScratchDir scratch;
  std::string name = scratch.write("huge.yaml", "");
  // 1048577 bytes, one more than 1 MiB; truncate sets the size without writing the data.
  ASSERT_EQ(truncate(name.c_str(), (off_t{1} << 20) + 1), 0);
  ChildOutcome outcome = inChild([&] {
    config::InitializeConfigFromFile(name);
    std::printf("returned");
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, block("read " + name + ": file too large"));
}

TEST(ConfigReadFile, UnreadableFile) {
  ScratchDir scratch;
  std::string name = scratch.write("config.yaml", kGood1);
  // Lets the unprivileged user enter the directory, so that the file's own mode is what refuses
  // the read.
  chmod(scratch.path().c_str(), 0755);
  chmod(name.c_str(), 0);
  ChildOutcome outcome = inChild([&] {
    // Without the privileges of root, which reads anything.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    if (chdir(scratch.path().c_str()) != 0) _exit(98);
    config::GetConfiguration();
    std::printf("returned");
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, block("open " + name + ": permission denied"));
}

// A document whose aliases nest thousands deep decodes on a stack of its own; when the process
// may not map one, the failure comes from outside YAML and ends with the catch-all message.
TEST(ConfigReadFile, FailureOutsideYamlEndsWithTheCatchAll) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set beside the sanitizer's shadow memory";
#else
  ScratchDir scratch;
  std::string text = "a0: &a0 {Port: 1}\n";
  // 9000 links stay below the decoder's depth limit of 10000, so the missing stack and not the
  // depth is what fails.
  for (int i = 1; i < 9000; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" +
            std::to_string(i - 1) + "}\n";
  }
  scratch.write("100%s.yaml", text + "Server: {<<: *a8999}\n");
  ChildOutcome outcome = inChild([&] {
    if (chdir(scratch.path().c_str()) != 0) _exit(99);
    // The first number of statm is the size of the address space in pages, which is what RLIMIT_AS
    // bounds, so the limit is built on what the process already uses. With 2500 pages of 4096
    // bytes it is 10240000 + 67108864 = 77348864 bytes.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) _exit(98);
    // Room for the file and its nodes, not for the decoder's stack.
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                   (rlim_t{64} << 20);
    rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(97);
    config::InitializeConfigFromFile("100%s.yaml");
    std::printf("returned");
  });
  EXPECT_EQ(outcome.status, 1);
  // The reason in brackets is the system's own text for EAGAIN, so it is taken from strerror.
  EXPECT_EQ(
      outcome.out,
      block("the configuration 100%s.yaml could not be read (cannot start the YAML decoder: " +
            std::string(std::strerror(EAGAIN)) + ")."));
#endif
}

}  // namespace
