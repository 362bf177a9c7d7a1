// The service configuration: the record, the file search and reading, the environment overlay.
#pragma once

#include <string>

namespace config {

struct Server {
  std::string Port;
};
struct Paths {
  std::string Web;
};
struct Configuration {
  config::Server Server;
  config::Paths Paths;
};

// The process-wide record; on first use without one, searches for a file and applies the
// environment overlay. Ends the process on a configuration fault.
const Configuration& GetConfiguration();
// Reads filename (as given) into the process-wide record; no search, no overlay.
void InitializeConfigFromFile(const std::string& filename);

}  // namespace config
