// The one way an operation says that it failed in a way a correct program meets (bad input, a
// missing resource, a busy profiler): it returns error::Result<T>, which holds the value or an
// error::Failure with the message as users see it. Exceptions stay for what cannot happen, and
// std::optional for a value that may be absent with nothing failed (docs/decisions.md).
#pragma once

#include <boost/system/result.hpp>

#include <string>

namespace error {

struct Failure {
  std::string message;  // the exact text the caller prints or passes on
};

// Tested as a bool; *r is the value, r.error().message the reason.
template <class T = void>
using Result = boost::system::result<T, Failure>;

}  // namespace error
