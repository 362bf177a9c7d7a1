// Shell completion: candidates for the last word of a partly typed command line.
#include <algorithm>

#include <lumaris/flags/parser.h>

namespace flags {

std::vector<std::string> Parser::Complete(const std::vector<std::string>& words,
                                          bool verbose) const {
  std::string_view last = words.empty() ? std::string_view() : std::string_view(words.back());
  // Replay the words before the last to learn whether a value is due and a command is named.
  bool optionsEnded = false;
  bool valueDue = false;
  const Command* command = nullptr;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::string_view w = words[i];
    if (valueDue) {
      valueDue = false;
    } else if (!optionsEnded && w == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && IsOptionWord(w)) {
      if (w[1] == '-') {
        Found f = findLong(w.substr(2));
        valueDue = f.option && f.option->TakesValue();
      } else {
        // In a cluster, a value option takes the rest of the word, or the next word if none.
        for (std::size_t at = 1; at < w.size(); ++at) {
          Found f = findShort(w.substr(at, 1));
          if (!f.option || (at + 1 < w.size() && w[at + 1] == '=')) break;
          if (f.option->TakesValue()) {
            valueDue = at + 1 == w.size();
            break;
          }
        }
      }
    } else if (!command && !optionsEnded) {
      command = findCommand(w);
    }
  }

  std::vector<std::pair<std::string, std::string>> found;  // candidate, description
  auto longNames = [&](std::string_view prefix) {
    auto consider = [&](const Option& o) {
      std::string name = "--" + o.longName;
      if (name.starts_with(prefix)) found.emplace_back(name, o.description);
    };
    for (const auto& g : groups_) {
      for (const auto& o : g.options) consider(o);
    }
    consider(help_);
  };
  auto inValue = [&](std::string_view w) {
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      if (eq == std::string_view::npos) return false;
      Found f = findLong(w.substr(2, eq - 2));
      return f.option && f.option->TakesValue();
    }
    Found f = findShort(w.substr(1, 1));
    return f.option && f.option->TakesValue();
  };

  if (valueDue) {
    // A value is being typed: values are not completed.
  } else if (!optionsEnded && last.starts_with('-')) {
    if (last == "-") {
      longNames("--");
    } else if (inValue(last)) {
      // "-lVALUE", "--config=VALUE": a value again.
    } else if (last.starts_with("--")) {
      longNames(last);
    } else {
      found.emplace_back(std::string(last), "");
    }
  } else if (!command) {
    for (const Command* c : sortedCommands()) {
      if (c->name.starts_with(last)) found.emplace_back(c->name, "");
    }
  }

  std::sort(found.begin(), found.end());
  std::size_t longest = 0;
  for (const auto& [name, description] : found) longest = std::max(longest, name.size());
  std::vector<std::string> out;
  for (auto& [name, description] : found) {
    if (verbose && found.size() > 1 && !description.empty()) {
      name += std::string(longest - name.size(), ' ') + "  # " + description;
    }
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace flags
