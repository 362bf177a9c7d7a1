// A command-line parser: option groups, sub-commands, a built-in help flag with generated help
// text wrapped to the terminal, its own failure messages, and shell completion.
//
// Words are walked left to right. "--" ends option processing. "-x" and "-xVALUE", "-x=VALUE"
// and "-abc" (a cluster of flags) are short forms; "--name" and "--name=VALUE" long forms; names
// match exactly and are never abbreviated. Options are understood before and after the command.
// The parser prints its own texts (help on the output, failures on the error writer) before it
// reports the outcome; ending the process is the caller's business.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// Receives text for one stream; the default writers write whole to file descriptors 1 and 2.
using Writer = std::function<void(std::string_view text)>;
// Looks up an environment variable; nullopt when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Option {
  char shortName = 0;            // 0: no short form
  std::string longName;          // required
  std::string description;       // shown in the help text and in verbose completion
  std::string* value = nullptr;  // set for an option that takes a value
  bool* flag = nullptr;          // set for a flag (takes no value); becomes true when given

  bool TakesValue() const { return value != nullptr; }
};

struct Group {
  std::string heading;
  std::deque<Option> options;

  // The option takes one value, stored (after unquoting) into target; a repeat replaces it.
  Option& AddValue(char shortName, std::string longName, std::string description,
                   std::string* target);
  Option& AddFlag(char shortName, std::string longName, std::string description, bool* target);
};

struct Command {
  std::string name;
  bool* selected = nullptr;  // becomes true when the command is named
};

struct Settings {
  std::string programName;         // shown in the usage line
  std::string completionVariable;  // when set non-empty in the environment: complete, not parse
  Lookup environment;              // default: the process environment
  Writer out;                      // help text and completion candidates
  Writer err;                      // failure messages
  // Columns for the help text; 0 (unknown) counts as 80. Default: the terminal on standard input.
  std::function<int()> terminalWidth;
};

enum class Outcome {
  kParsed,     // a command (if any are defined) was named and every word was understood
  kHelp,       // the help flag was met; the help text is printed
  kFailed,     // the walk failed; the message is printed
  kCompleted,  // completion candidates are printed
};

class Parser {
 public:
  explicit Parser(Settings settings);

  // Groups and commands keep their addresses for the parser's life.
  Group& AddGroup(std::string heading);
  Command& AddCommand(std::string name);

  Outcome Parse(const std::vector<std::string>& args);

  // The named command, nullptr when none.
  const Command* Active() const { return active_; }
  // Plain words accepted after the command (or all of them when no commands are defined).
  const std::vector<std::string>& Rest() const { return rest_; }

  // The help text for the current state: top level, or the active command's form.
  std::string Help() const;
  // Completion candidates for the last of words, sorted; verbose adds descriptions.
  std::vector<std::string> Complete(const std::vector<std::string>& words, bool verbose) const;

 private:
  struct Found {
    const Option* option = nullptr;
    bool help = false;
  };
  enum class Step { kNext, kHelp, kFailed };

  Found findLong(std::string_view name) const;
  Found findShort(std::string_view letter) const;
  const Command* findCommand(std::string_view name) const;
  std::vector<const Command*> sortedCommands() const;
  std::string commandList() const;
  std::string unknownCommand(std::string_view word) const;
  std::string flagName(const Option& option) const;

  Step fail(std::string message);
  Step apply(const Found& found, std::optional<std::string_view> inlineValue,
             const std::vector<std::string>& args, std::size_t& i);
  Step shortWord(std::string_view word, const std::vector<std::string>& args, std::size_t& i);
  Step longWord(std::string_view word, const std::vector<std::string>& args, std::size_t& i);
  Step plainWord(const std::string& word, bool afterDoubleDash);
  std::string optionLine(const Option& option, std::size_t column, std::size_t width) const;

  Settings settings_;
  std::deque<Group> groups_;
  std::deque<Command> commands_;
  Option help_;
  const Command* active_ = nullptr;
  std::vector<std::string> rest_;
};

// The program name from argument 0: the text after the last "/", trailing slashes ignored;
// "." when argv0 is empty and "/" when it is made of slashes only.
std::string ProgramName(std::string_view argv0);

// Whether word is an option word: "-" and at least one more byte that is not "-", or "--" and at
// least one more byte that is not "-".
bool IsOptionWord(std::string_view word);

// Edit distance over bytes; insertion, deletion and substitution each cost 1.
std::size_t Levenshtein(std::string_view a, std::string_view b);

// Breaks text at the last space that keeps a line within width; a word longer than width stands
// alone on its line.
std::vector<std::string> Wrap(std::string_view text, std::size_t width);

// Columns of the terminal on standard input; 0 when it is no terminal (or reports no size).
int StdinTerminalWidth();

}  // namespace flags
