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

// The process-wide record; null until the first load. Never freed: readers may hold references.
extern Configuration* configuration;

// The process-wide record; on first use without one, searches for a file and applies the
// environment overlay. Ends the process on a configuration fault.
const Configuration& GetConfiguration();
// Reads filename (as given) into the process-wide record; no search, no overlay.
void InitializeConfigFromFile(const std::string& filename);

// The steps behind those two, for this directory and its tests.

// The search: the working directory, then $HOME/lumaris/.config, then /etc/lumaris/.config; the
// first directory holding a regular config.yaml is read. Installs an empty record when none does.
void intiConfiguration();
// Reads directory/config.yaml when directory exists and the file is a regular one; returns
// whether it did. A file that is there but unreadable or undecodable ends the process.
bool readConfig(const std::string& directory);
// Reads and decodes filename into a fresh record and installs it; a fault ends the process.
void readFile(const std::string& filename);
// Sets every field from its environment variables, or its default when both are unset.
void readEnv();

}  // namespace config
