// The six named profiles that the diagnostics serve: tasks, threadcreate, mutex, heap, block,
// allocs. Each can be counted, collected as a Profile, and written as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <lumaris/error/result.h>
#include <lumaris/prof/profile.h>

namespace prof {

// A text form handed out piece by piece, so that a large one is never held whole: each call gives
// the next piece, an empty one once all of it is out.
using TextPieces = std::function<std::string()>;

struct NamedProfile {
  std::string name;         // the path word, e.g. "heap"
  std::string description;  // one line for the index page
  std::function<std::size_t()> count;
  std::function<error::Result<Profile>()> collect;  // fails when it could not collect
  // The text form at debug level (>= 1); "tasks" at level 2 writes every task's full stack. Its
  // pieces may be made one after another on another thread than the one that asked.
  std::function<TextPieces(int debug)> text;
};

// The tasks profile's full text (debug level 2), made piece by piece as it goes out, so that it
// is never held whole: the threads' stacks are taken when it is made, the tasks read a few at a
// time as the text reaches them (a task that ends before is left out).
class TasksDump {
 public:
  TasksDump();
  // The next piece of the text; empty once all of it is out.
  std::string Next();

 private:
  std::size_t total_;
  std::uint64_t last_;       // the newest task the dump lists
  std::uint64_t after_ = 0;  // the tasks listed so far have ids up to this one
  std::string threads_;      // the threads' part, written after the tasks
  bool begun_ = false;
};

// Sorted by name; built once.
const std::vector<NamedProfile>& NamedProfiles();
const NamedProfile* FindNamedProfile(std::string_view name);

}  // namespace prof
