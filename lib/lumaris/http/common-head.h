// The request line and header block of the common request read in one pass, its parts left as
// views into the input. It takes only a whole head that it recognises fully, and that Beast's
// parser reads exactly so: an HTTP/1.0 or 1.1 request with no body, no folded line, at most one
// token in each Connection field. Anything else is left to that parser, which has the last word.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <lumaris/http/headers.h>

namespace http::detail {

// Heads longer than this go to the full parser: it resumes where it stopped, this reading
// starts over on every call.
inline constexpr std::size_t kCommonHeadLimit = 16384;
inline constexpr std::size_t kCommonHeadFields = 64;

struct CommonHead {
  std::string_view method;
  std::string_view target;
  int versionMinor = 1;
  bool keepAlive = true;
  std::size_t size = 0;  // of the head, its blank line included
  // The field lines, up to the blank line; every field's texts lie in them, a value without the
  // white space around it.
  std::string_view fieldLines;
  std::array<Headers::Field, kCommonHeadFields> fields;
  std::size_t fieldCount = 0;
};

enum class CommonHeadRead {
  kTaken,       // head is the whole head at the input's start
  kIncomplete,  // the input may still become such a head
  kDeclined,    // not one this reading takes, however it goes on
};

// Reads the head at the start of input into head.
CommonHeadRead ReadCommonHead(std::string_view input, CommonHead& head);

}  // namespace http::detail
