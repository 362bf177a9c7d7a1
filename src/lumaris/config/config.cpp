#include <lumaris/config/config.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <lumaris/error/result.h>
#include <lumaris/io/errno-text.h>
#include <lumaris/io/fd.h>
#include <lumaris/utils/exit.h>
#include <lumaris/utils/file.h>
#include <lumaris/yaml/yaml.h>

namespace config {

namespace {

// The process-wide record; null until the first load. Never freed: readers hold references.
Configuration* configuration = nullptr;

// A configuration file is small; a larger one (or an endless device) is refused before its
// nodes exhaust memory, and before libyaml's work, which grows with size times nesting, takes long.
constexpr std::size_t kMaxFileSize = 1u << 20;

[[noreturn]] void fail(const char* operation, const std::string& filename, int error) {
  utils::PrintErrorAndExit(std::string(operation) + " " + filename + ": " +
                           io::ErrnoText(error, io::FirstLetter::kLower));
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

// The value of field's first variable that is set (even to the empty text), else its default.
std::string lookup(const Field& field) {
  for (const std::string& name : Variables(field)) {
    if (const char* value = std::getenv(name.c_str())) return value;
  }
  return std::string(field.defaultValue);
}

// The record as the decoder sees it: a record of groups, each a record of text fields, in the
// order kFields declares them.
yaml::Target decodingTarget(Configuration& record) {
  using Group = std::pair<std::string_view, std::vector<yaml::Field>>;
  std::vector<Group> groups;
  for (const Field& field : kFields) {
    auto group = std::ranges::find(groups, field.group, &Group::first);
    if (group == groups.end()) group = groups.insert(groups.end(), {field.group, {}});
    group->second.push_back({std::string(field.key), yaml::Target::Text(field.in(record))});
  }
  std::vector<yaml::Field> top;
  for (auto& [name, fields] : groups) {
    top.push_back({std::string(name),
                   yaml::Target::Record("config." + std::string(name), std::move(fields))});
  }
  return yaml::Target::Record("config.Configuration", std::move(top));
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

// Reads and decodes filename into a fresh record and installs it; a fault ends the process.
void readFile(const std::string& filename) {
  std::string content = readWhole(filename);
  Configuration fresh;
  error::Result<> decoded;
  try {
    decoded = Decode(content, fresh);
  } catch (const std::exception& failure) {
    utils::PrintErrorAndExit("the configuration " + filename + " could not be read (" +
                             failure.what() + ").");
  }
  install(std::move(fresh));
  if (!decoded) utils::PrintErrorAndExit(decoded.error().message);
}

// Reads directory/config.yaml when directory exists and the file is a regular one; returns
// whether it did. A file that is there but unreadable or undecodable ends the process.
bool readConfig(const std::string& directory) {
  if (!utils::DirectoryExists(directory)) return false;
  std::string filename = utils::JoinPath({directory, "config.yaml"});
  if (!utils::FileExists(filename)) return false;
  readFile(filename);
  return true;
}

// The search: the working directory, then $HOME/lumaris/.config, then /etc/lumaris/.config; the
// first directory holding a regular config.yaml is read. Installs an empty record when none does.
void intiConfiguration() {
  if (std::optional<std::string> cwd = workingDirectory(); cwd && readConfig(*cwd)) return;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' &&
      readConfig(utils::JoinPath({home, "lumaris", ".config"})))
    return;
  if (readConfig("/etc/lumaris/.config")) return;
  install(Configuration{});
}

// Sets every field from its variables, or its default when they are unset.
void readEnv() {
  for (const Field& field : kFields) field.in(*configuration) = lookup(field);
}

}  // namespace

std::array<std::string, 2> Variables(const Field& field) {
  std::string first(field.group);
  for (char& c : first) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  first += "_";
  first += field.variable;
  return {first, std::string(field.variable)};
}

error::Result<> Decode(std::string_view text, Configuration& record) {
  return yaml::Decode(text, decodingTarget(record));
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
