/*
 * Walks a command line word by word and stores what it finds through the pointers held by the
 * registered options and commands. Groups, options and commands must be added before Parse, which
 * sends each word to longWord, shortWord or plainWord. The first two look the option up and pass
 * it to apply, which may also consume the following word. Their Step result tells the loop to go
 * on or stop, and a failure message is already printed by then.
 */
#include <lumaris/flags/parser.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <lumaris/flags/quote.h>
#include <lumaris/io/fd.h>
#include <lumaris/strings/utf8.h>

namespace flags {
namespace {

constexpr std::string_view kHelpDescription = "Show this help message";

std::optional<std::string> processEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// Bytes of the character that starts text[at]: a whole UTF-8 sequence when one is there, so an
// unknown non-ASCII letter is named whole in the failure message; else the one byte.
std::size_t letterLength(std::string_view text, std::size_t at) {
  // At least 1, so that shortWord moves forward even on a byte that starts no valid sequence.
  return std::max<std::size_t>(strings::Utf8Length(text, at), 1);
}

std::string quoted(std::string_view word) { return "`" + std::string(word) + "'"; }

}  // namespace

// The target is kept as a bare pointer and written when Parse meets the option, so it must still
// be alive then. A non-null value pointer is also what makes TakesValue true, so a null one would
// turn the option into a flag.
Option& Group::AddValue(char shortName, std::string longName, std::string description,
                        std::string* target) {
  if (longName.empty() || !target)
    throw std::invalid_argument("flags: a value option needs a long name and a target");
  return options.emplace_back(
      Option{shortName, std::move(longName), std::move(description), target, nullptr});
}

Option& Group::AddFlag(char shortName, std::string longName, std::string description,
                       bool* target) {
  if (longName.empty() || !target)
    throw std::invalid_argument("flags: a flag needs a long name and a target");
  return options.emplace_back(
      Option{shortName, std::move(longName), std::move(description), nullptr, target});
}

Parser::Parser(Settings settings) : settings_(std::move(settings)) {
  // Only settings left empty get a default, so a caller can replace the environment, the writers
  // or the width one by one.
  if (!settings_.environment) settings_.environment = processEnvironment;
  if (!settings_.out) settings_.out = [](std::string_view t) { io::WriteAll(STDOUT_FILENO, t); };
  if (!settings_.err) settings_.err = [](std::string_view t) { io::WriteAll(STDERR_FILENO, t); };
  if (!settings_.terminalWidth) settings_.terminalWidth = StdinTerminalWidth;
  // Neither value nor flag is set: TakesValue is false, and apply must recognise help by
  // Found::help before it writes through flag.
  help_ = Option{'h', "help", std::string(kHelpDescription), nullptr, nullptr};
}

Group& Parser::AddGroup(std::string heading) {
  return groups_.emplace_back(Group{std::move(heading), {}});
}

Command& Parser::AddCommand(std::string name) {
  if (name.empty() || findCommand(name))
    throw std::invalid_argument("flags: command names must be distinct and not empty");
  // A deque never moves its elements when one is appended, so active_ and the references handed
  // out stay valid.
  return commands_.emplace_back(Command{std::move(name), nullptr});
}

// The help option is tried first and hides a registered option of the same name. Among duplicates
// the first one registered wins.
Parser::Found Parser::findLong(std::string_view name) const {
  if (name == help_.longName) return {&help_, true};
  for (const auto& g : groups_) {
    for (const auto& o : g.options) {
      if (o.longName == name) return {&o, false};
    }
  }
  return {};
}

Parser::Found Parser::findShort(std::string_view letter) const {
  // Short names are single bytes, so a multi-byte character from letterLength can match none.
  if (letter.size() != 1) return {};
  if (letter[0] == help_.shortName) return {&help_, true};
  for (const auto& g : groups_) {
    for (const auto& o : g.options) {
      // 0 marks an option without a short form; without this test a zero byte in a word would
      // match it.
      if (o.shortName != 0 && o.shortName == letter[0]) return {&o, false};
    }
  }
  return {};
}

const Command* Parser::findCommand(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<const Command*> Parser::sortedCommands() const {
  std::vector<const Command*> sorted;
  for (const auto& c : commands_) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) {
    return a->name < b->name;
  });
  return sorted;
}

// "a, b or c": every name but the last joined by ", ", then " or " and the last.
std::string Parser::commandList() const {
  auto sorted = sortedCommands();
  std::string list;
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    if (i > 0) list += ", ";
    list += sorted[i]->name;
  }
  if (sorted.size() > 1) list += " or ";
  list += sorted.back()->name;
  return list;
}

// Also needs at least one command, or best stays null. "stats" is 1 edit from "status" and 2 * 1 <
// 6, so that name is suggested; "ls" is 2 edits from "list" and 2 * 2 < 4 is false, so the
// commands are listed instead.
std::string Parser::unknownCommand(std::string_view word) const {
  std::string message = "Unknown command " + quoted(word);
  const Command* best = nullptr;
  std::size_t bestDistance = 0;
  for (const Command* c : sortedCommands()) {
    std::size_t d = Levenshtein(word, c->name);
    // Strictly less, so of equally close names the alphabetically first is kept and the message
    // does not depend on registration order.
    if (!best || d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  // Suggest only a name that is closer than half its own length.
  if (2 * bestDistance < best->name.size())
    return message + ", did you mean " + quoted(best->name) + "?";
  return message + ". Please specify one command of: " + commandList();
}

std::string Parser::flagName(const Option& option) const {
  std::string name;
  if (option.shortName != 0) name = std::string("-") + option.shortName + ", ";
  return name + "--" + option.longName;
}

Parser::Step Parser::fail(std::string message) {
  settings_.err(message + "\n");
  return Step::kFailed;
}

// Carries out one option that was found. inlineValue is the text attached to the word; an empty
// one, as from "--name=", still counts as given and stores an empty string. Without one, a value
// option takes args[i + 1] and advances i, so that the loop in Parse does not read the value again
// as a word.
Parser::Step Parser::apply(const Found& found, std::optional<std::string_view> inlineValue,
                           const std::vector<std::string>& args, std::size_t& i) {
  const Option& o = *found.option;
  if (!o.TakesValue()) {
    if (inlineValue) return fail("bool flag " + quoted(flagName(o)) + " cannot have an argument");
    // Must come before the write through o.flag, which is null for the help option.
    if (found.help) {
      settings_.out(Help() + "\n");
      return Step::kHelp;
    }
    *o.flag = true;
    return Step::kNext;
  }
  std::string_view value;
  if (inlineValue) {
    value = *inlineValue;
  } else {
    std::string expected = "expected argument for flag " + quoted(flagName(o));
    if (i + 1 >= args.size()) return fail(expected);
    const std::string& next = args[i + 1];
    if (next == "--") return fail(expected + ", but got double dash `--'");
    // A value that looks like an option has to be attached, as in "--name=-5"; a lone "-" is no
    // option word and is accepted here.
    if (IsOptionWord(next)) return fail(expected + ", but got option " + quoted(next));
    value = next;
    ++i;
  }
  // Only a value that opens with a quote is decoded, and then it must be well formed to its end;
  // other text is stored as it stands, backslashes included.
  if (value.starts_with('"')) {
    auto decoded = Unquote(value);
    if (!decoded)
      return fail("invalid argument for flag " + quoted(flagName(o)) +
                  " (expected string): invalid syntax");
    *o.value = std::move(*decoded);
  } else {
    *o.value = std::string(value);
  }
  return Step::kNext;
}

Parser::Step Parser::longWord(std::string_view word, const std::vector<std::string>& args,
                              std::size_t& i) {
  std::string_view body = word.substr(2);
  std::optional<std::string_view> value;
  // Split at the first "=", so "--name=a=b" gives the name "name" and the value "a=b".
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    value = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  Found found = findLong(body);
  if (!found.option) return fail("unknown flag " + quoted(body));
  return apply(found, value, args, i);
}

// One dash: the first letter names an option; a value option takes the rest of the word (after
// an optional "="), a flag lets the following letters be options of their own.
Parser::Step Parser::shortWord(std::string_view word, const std::vector<std::string>& args,
                               std::size_t& i) {
  std::size_t at = 1;
  while (at < word.size()) {
    std::size_t n = letterLength(word, at);
    std::string_view letter = word.substr(at, n);
    Found found = findShort(letter);
    if (!found.option) return fail("unknown flag " + quoted(letter));
    std::string_view rest = word.substr(at + n);
    std::optional<std::string_view> value;
    if (rest.starts_with('=')) {
      value = rest.substr(1);
    } else if (found.option->TakesValue() && !rest.empty()) {
      value = rest;
    }
    // A flag followed by "=" comes here too, so that apply refuses it. With a flag v and a value
    // option o, "-vofile" sets v on the first pass and then stores "file" for o.
    if (value || found.option->TakesValue()) return apply(found, value, args, i);
    // Help or a failure ends the cluster at once; flags to its left are already set.
    if (Step s = apply(found, std::nullopt, args, i); s != Step::kNext) return s;
    at += n;
  }
  return Step::kNext;
}

Parser::Step Parser::plainWord(const std::string& word, bool afterDoubleDash) {
  // Once a command is named, or when none are defined, each plain word is an argument, even one
  // that equals a command name.
  if (active_ || commands_.empty()) {
    rest_.push_back(word);
    return Step::kNext;
  }
  // Words after "--" are arguments, never commands.
  const Command* c = afterDoubleDash ? nullptr : findCommand(word);
  if (!c) return fail(unknownCommand(word));
  active_ = c;
  if (c->selected) *c->selected = true;
  return Step::kNext;
}

// Targets are written as the walk goes, so after kFailed or kHelp the options met earlier keep
// their new values.
Outcome Parser::Parse(const std::vector<std::string>& args) {
  if (!settings_.completionVariable.empty()) {
    auto mode = settings_.environment(settings_.completionVariable);
    // A variable set to the empty string counts as unset, and parsing goes on.
    if (mode && !mode->empty()) {
      std::string text;
      for (const auto& c : Complete(args, *mode == "verbose")) text += c + "\n";
      settings_.out(text);
      return Outcome::kCompleted;
    }
  }
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    Step step;
    // Only the first "--" is dropped; a later one reaches plainWord like other text.
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !IsOptionWord(word)) {
      step = plainWord(word, optionsEnded);
    } else if (word[1] == '-') {
      step = longWord(word, args, i);
    } else {
      step = shortWord(word, args, i);
    }
    if (step == Step::kHelp) return Outcome::kHelp;
    if (step == Step::kFailed) return Outcome::kFailed;
  }
  // Checked after the walk, because options may come before the command and a help flag anywhere
  // ahead of a failure must win.
  if (!commands_.empty() && !active_) {
    fail("Please specify one command of: " + commandList());
    return Outcome::kFailed;
  }
  return Outcome::kParsed;
}

std::string ProgramName(std::string_view argv0) {
  if (argv0.empty()) return ".";
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  // The loop above keeps one slash, so "//" ends here as "/", while "/usr/bin/tool/" goes on to
  // give "tool".
  if (argv0 == "/") return "/";
  if (auto slash = argv0.rfind('/'); slash != std::string_view::npos)
    argv0.remove_prefix(slash + 1);
  return std::string(argv0);
}

bool IsOptionWord(std::string_view word) {
  // "-", "--" and words starting with "---" fail both tests. Parse relies on the two bytes
  // promised here when it reads word[1].
  if (word.size() >= 2 && word[0] == '-' && word[1] != '-') return true;
  return word.size() >= 3 && word[0] == '-' && word[1] == '-' && word[2] != '-';
}

// Keeps a single row of the distance table: before step j, row[j] still belongs to the previous
// prefix of a, row[j - 1] to the current one, and diagonal holds the previous row's j - 1. For
// "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, giving 1.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

int StdinTerminalWidth() {
  winsize ws{};
  // Help turns this 0 into its default width.
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace flags
