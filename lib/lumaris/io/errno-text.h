// The text of an errno value, as every library and the service print it.
#pragma once

#include <string>

namespace io {

enum class FirstLetter {
  kAsWritten,  // a text of its own: "No such file or directory"
  kLower,      // the end of a sentence: "bind: address already in use"
};

// The system's description of error, the same under every locale ("No such file or directory");
// "Unknown error 1234" for a value the system does not know. In lower case, the first letter
// stays a capital where it starts an acronym ("RFS specific error").
std::string ErrnoText(int error, FirstLetter first = FirstLetter::kAsWritten);

}  // namespace io
