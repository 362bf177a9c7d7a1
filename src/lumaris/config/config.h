// The service configuration: the record, the one table that declares its fields, the file search
// and reading, the environment overlay.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <lumaris/error/result.h>

namespace config {

// Each group's type is named after its key in the file ("config.Server" in decoding faults).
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

// One text field of the record: where the file holds it, the variables that override it, its
// default and the line that documents it. README.md, lumaris(1) and dist/config.yaml follow
// this table, and tests/config/docs-test.cpp holds them to it.
struct Field {
  std::string_view group;     // the group's key in the file, and its variables' prefix
  std::string_view key;       // the field's key within the group
  std::string_view variable;  // the declared variable name; see Variables
  std::string_view defaultValue;
  std::string_view description;  // one sentence of plain text
  std::string& (*in)(Configuration&);
};

// To add a field: a member in its group (or a new group in Configuration), a row here, and the
// same row in the documents named above.
inline constexpr Field kFields[] = {
    {.group = "Server",
     .key = "Port",
     .variable = "SERVER_PORT",
     .defaultValue = "80",
     .description = "The listener is \":\" followed by this text: digits give the port, a name is "
                    "looked up in /etc/services, and an empty text lets the system pick a port.",
     .in = [](Configuration& record) -> std::string& { return record.Server.Port; }},
    {.group = "Paths",
     .key = "Web",
     .variable = "PATH_WEB",
     .defaultValue = "/srv/web/",
     .description = "Read and kept; nothing uses it yet.",
     .in = [](Configuration& record) -> std::string& { return record.Paths.Web; }},
};

// The variables that override field, in the order they are asked: the group's name in upper
// case, "_" and the declared name (SERVER_SERVER_PORT), then the declared name alone.
std::array<std::string, 2> Variables(const Field& field);

// Decodes a configuration file's text into record by the keys of kFields. Fails with the fault
// message users see; throws on failures outside YAML (std::bad_alloc, a decoder that cannot start).
error::Result<> Decode(std::string_view text, Configuration& record);

// The process-wide record; on first use without one, searches for a file and applies the
// environment overlay. Ends the process on a configuration fault.
const Configuration& GetConfiguration();
// Reads filename (as given) into the process-wide record; no search, no overlay.
void InitializeConfigFromFile(const std::string& filename);

}  // namespace config
