/*
 * Turns the process arguments into one command run. Do stores the program name and arguments,
 * GetParser builds the parser and parses them on its first call, and the flags that parsing sets
 * in opts then go to execute. Since parsing happens just once, the arguments must be stored before
 * the first GetParser call.
 */
#include <lumaris/command/command.h>

#include <lumaris/command/execute.h>
#include <lumaris/config/config.h>
#include <lumaris/utils/exit.h>

namespace command {
namespace {

constexpr char kDefaultProgramName[] = "lumaris";

std::vector<std::string> arguments;
std::string programName = kDefaultProgramName;
options opts;
// Built once and kept until the process ends.
flags::Parser* parser = nullptr;

void intiParser() {
  opts = options{};
  flags::Settings settings;
  settings.programName = programName;
  settings.completionVariable = kCompletionVariable;
  parser = new flags::Parser(std::move(settings));
  parser->AddGroup("Application Options")
      .AddValue('l', "config", "Path to the configuration file", &opts.Config);
  parser->AddCommand("serve").selected = &opts.Serve;
  parser->AddCommand("version").selected = &opts.Version;
  switch (parser->Parse(arguments)) {
    case flags::Outcome::kParsed: break;
    case flags::Outcome::kCompleted: utils::Exit(0);
    // Help shares the failure status 1; a completion run ends with 0.
    case flags::Outcome::kHelp:
    case flags::Outcome::kFailed: utils::Exit(1);
  }
  // Loaded before the command runs, so a later GetConfiguration finds a record and skips its
  // search.
  if (!opts.Config.empty()) config::InitializeConfigFromFile(opts.Config);
}

}  // namespace

std::string ProgramName(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) return kDefaultProgramName;
  return flags::ProgramName(argv[0]);
}

flags::Parser& GetParser() {
  if (!parser) intiParser();
  return *parser;
}

void Do(int argc, char** argv) {
  programName = ProgramName(argc, argv);
  arguments.clear();
  // Starts at 1 because argv[0] is the program name.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  GetParser();
  execute(opts);
}

}  // namespace command
