// The six named profiles that the diagnostics serve: tasks, threadcreate, mutex, heap, block,
// allocs. Each can be counted, collected as a Profile, and written as text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/result.h"
#include "lib/prof/profile.h"

namespace prof {

struct NamedProfile {
  std::string name;         // the path word, e.g. "heap"
  std::string description;  // one line for the index page
  std::function<std::size_t()> count;
  std::function<error::Result<Profile>()> collect;  // fails when it could not collect
  // The text form at debug level (>= 1); "tasks" at level 2 writes every task's full stack.
  std::function<std::string(int debug)> text;
};

// Sorted by name; built once.
const std::vector<NamedProfile>& NamedProfiles();
const NamedProfile* FindNamedProfile(std::string_view name);

}  // namespace prof
