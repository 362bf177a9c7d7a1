// Finding the samples of a collected profile by the functions on their stacks.
#pragma once

#include <string>
#include <string_view>

#include <lumaris/prof/profile.h>
#include <lumaris/stack/stack.h>

namespace prof::testing {

// Whether a function whose name holds function is on the sample's stack.
inline bool Names(const Sample& s, std::string_view function) {
  for (std::size_t i = 0; i < s.stack.size(); ++i)
    for (const stack::Frame& f : stack::Symbolize(i > 0 ? s.stack[i] - 1 : s.stack[i]))
      if (f.function.find(function) != std::string::npos) return true;
  return false;
}

// The first sample of p whose stack names function, or nullptr.
inline const Sample* SampleNaming(const Profile& p, std::string_view function) {
  for (const Sample& s : p.samples)
    if (Names(s, function)) return &s;
  return nullptr;
}

}  // namespace prof::testing
