// The console colour decision: whether colour is switched on and whether the environment shows a
// colour-capable console. Taken once for the process before main runs; the deciding function
// itself takes its environment and "/proc/version" path as arguments so that it can be tested.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace term {

// Looks up an environment variable; nullopt when it is unset (so unset and empty differ).
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

struct ColorDecision {
  bool enabled = false;            // NO_COLOR unset or empty
  bool available = false;          // the environment shows a colour console
  std::vector<std::string> trace;  // "COLOR_DEBUG: " lines, filled when COLOR_DEBUG_MODE is "on"

  bool Colored() const { return enabled && available; }
};

// Decides from env; procVersion is the file whose first 1024 bytes tell a WSL kernel apart.
// Whether standard output is a terminal plays no part.
ColorDecision DecideColor(const Lookup& env, const std::string& procVersion = "/proc/version");

// The real process environment.
std::optional<std::string> SystemEnvironment(std::string_view name);

// The decision of this process, taken from the real environment before main ran (its trace, if
// any, already written to standard output then).
const ColorDecision& ProcessColor();

}  // namespace term
