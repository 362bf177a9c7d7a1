#include <lumaris/config/config.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>

#include <lumaris/error/result.h>
#include <lumaris/io/errno-text.h>
#include <lumaris/io/fd.h>
#include <lumaris/yaml/yaml.h>
#include <lumaris/utils/exit.h>
#include <lumaris/utils/file.h>

namespace config {

Configuration* configuration = nullptr;

namespace {

// A configuration file is small; a larger one (or an endless device) is refused before its
// nodes exhaust memory, and before libyaml's work, which grows with size times nesting, takes long.
constexpr std::size_t kMaxFileSize = 1u << 20;

// The system's description of an error, as "no such file or directory".
std::string describe(int error) { return io::ErrnoText(error, io::FirstLetter::kLower); }

[[noreturn]] void fail(const char* operation, const std::string& filename, int error) {
  utils::PrintErrorAndExit(std::string(operation) + " " + filename + ": " + describe(error));
}

// The whole file, or the end of the process with the system's text.
std::string readWhole(const std::string& filename) {
  int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", filename, errno);
  std::string content;
  // One byte past the limit tells a file that is too large.
  int error = io::ReadAll(fd, content, kMaxFileSize + 1);
  close(fd);
  if (error == 0 && content.size() > kMaxFileSize) error = EFBIG;
  if (error != 0) fail("read", filename, error);
  return content;
}

void install(Configuration fresh) {
  // Later loads refill the one record, so references handed out earlier stay valid.
  if (configuration == nullptr) {
    configuration = new Configuration(std::move(fresh));
  } else {
    *configuration = std::move(fresh);
  }
}

// The value of the first variable that is set (even to the empty text), else the default.
std::string lookup(const char* first, const char* second, const char* fallback) {
  if (const char* value = std::getenv(first)) return value;
  if (const char* value = std::getenv(second)) return value;
  return fallback;
}

// The working directory, when it can be determined.
std::optional<std::string> workingDirectory() {
  std::string buffer(4096, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace

void readFile(const std::string& filename) {
  std::string content = readWhole(filename);
  Configuration fresh;
  error::Result<> decoded;
  try {
    yaml::Target target = yaml::Target::Record(
        "config.Configuration",
        {
            {"Server", yaml::Target::Record("config.Server", {{"Port", yaml::Target::Text(fresh.Server.Port)}})},
            {"Paths", yaml::Target::Record("config.Paths", {{"Web", yaml::Target::Text(fresh.Paths.Web)}})},
        });
    decoded = yaml::Decode(content, target);
  } catch (const std::exception& failure) {
    utils::PrintErrorAndExit("the configuration " + filename + " could not be read (" + failure.what() + ").");
  }
  install(std::move(fresh));
  if (!decoded) utils::PrintErrorAndExit(decoded.error().message);
}

bool readConfig(const std::string& directory) {
  if (!utils::DirectoryExists(directory)) return false;
  std::string filename = utils::JoinPath({directory, "config.yaml"});
  if (!utils::FileExists(filename)) return false;
  readFile(filename);
  return true;
}

void intiConfiguration() {
  if (std::optional<std::string> cwd = workingDirectory(); cwd && readConfig(*cwd)) return;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' && readConfig(utils::JoinPath({home, "lumaris", ".config"}))) return;
  if (readConfig("/etc/lumaris/.config")) return;
  install(Configuration{});
}

void readEnv() {
  configuration->Server.Port = lookup("SERVER_SERVER_PORT", "SERVER_PORT", "80");
  configuration->Paths.Web = lookup("PATHS_PATH_WEB", "PATH_WEB", "/srv/web/");
}

const Configuration& GetConfiguration() {
  if (configuration == nullptr) {
    intiConfiguration();
    readEnv();
  }
  return *configuration;
}

void InitializeConfigFromFile(const std::string& filename) { readFile(filename); }

}  // namespace config
