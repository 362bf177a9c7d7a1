// The generated help text: usage line, option groups with aligned and wrapped descriptions, and
// the list of commands while none is named.
#include <algorithm>

#include <lumaris/flags/parser.h>

namespace flags {
namespace {

// Two spaces, "-x, " and "--", the name, "=" and at least one space lead up to the column.
constexpr std::size_t kColumnOverName = 10;
// A named command's help flag sits one level below the top, four columns in.
constexpr std::size_t kCommandIndent = 4;
constexpr std::size_t kMinDescriptionWidth = 10;
// A terminal that reports no size counts as this wide.
constexpr int kDefaultTerminalWidth = 80;

}  // namespace

std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  while (text.size() > width) {
    std::size_t cut = text.rfind(' ', width);
    if (cut == std::string_view::npos) cut = text.find(' ', width);
    if (cut == std::string_view::npos) break;
    lines.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  lines.emplace_back(text);
  return lines;
}

std::string Parser::optionLine(const Option& option, std::size_t column, std::size_t width) const {
  std::string line = "  ";
  line += option.shortName != 0 ? std::string("-") + option.shortName + ", " : std::string("    ");
  line += "--" + option.longName;
  if (option.TakesValue()) line += '=';
  if (option.description.empty()) return line + "\n";
  line.append(column > line.size() ? column - line.size() : 1, ' ');
  auto parts = Wrap(option.description, width);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += "\n" + std::string(column, ' ');
    line += parts[i];
  }
  return line + "\n";
}

std::string Parser::Help() const {
  std::string text = "Usage:\n  " + settings_.programName + " [OPTIONS]";
  auto commands = sortedCommands();
  if (active_) {
    text += " " + active_->name;
  } else if (!commands.empty()) {
    text += " <";
    for (std::size_t i = 0; i < commands.size(); ++i)
      text += (i > 0 ? " | " : "") + commands[i]->name;
    text += ">";
  }
  text += "\n";

  std::size_t longest = help_.longName.size() + (active_ ? kCommandIndent : 0);
  for (const auto& g : groups_) {
    for (const auto& o : g.options) longest = std::max(longest, o.longName.size());
  }
  std::size_t column = kColumnOverName + longest;
  int terminal = settings_.terminalWidth();
  if (terminal <= 0) terminal = kDefaultTerminalWidth;
  std::size_t width = kMinDescriptionWidth;
  if (static_cast<std::size_t>(terminal) > column + kMinDescriptionWidth) {
    width = static_cast<std::size_t>(terminal) - column;
  }

  for (const auto& g : groups_) {
    if (g.options.empty()) continue;
    text += "\n" + g.heading + ":\n";
    for (const auto& o : g.options) text += optionLine(o, column, width);
  }
  text += "\nHelp Options:\n" + optionLine(help_, column, width);
  if (!active_ && !commands.empty()) {
    text += "\nAvailable commands:\n";
    for (const Command* c : commands) text += "  " + c->name + "\n";
  }
  return text;
}

}  // namespace flags
