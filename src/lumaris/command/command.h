// The command line of the program: the options record, the process-wide parser, and the run of
// the named command.
#pragma once

#include <string>
#include <vector>

#include <lumaris/flags/parser.h>

namespace command {

// What the command line sets; filled by the parse, read once right after it.
struct options {
  std::string Config;    // -l, --config: the configuration file; empty counts as not given
  bool Version = false;  // the "version" command
  bool Serve = false;    // the "serve" command
};

// The environment variable that switches the command line into shell completion.
inline constexpr char kCompletionVariable[] = "LUMARIS_COMPLETION";

// The program name for the usage line: the last element of argv[0], "lumaris" when the process
// was started without any argument.
std::string ProgramName(int argc, char** argv);

// The process-wide parser; the first call builds it and parses the arguments (intiParser).
flags::Parser& GetParser();
// Keeps the process arguments, parses them, reads the configuration file the command line names,
// and runs the named command. Ends the process on a command-line failure or the help request.
void Do(int argc, char** argv);

}  // namespace command
