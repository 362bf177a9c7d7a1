// A named profile's text form whole, all of its pieces, for tests that read it at once.
#pragma once

#include <string>

#include <lumaris/prof/named.h>

namespace prof::testing {

inline std::string WholeText(const NamedProfile& p, int debug) {
  const TextPieces pieces = p.text(debug);
  std::string out;
  for (std::string piece = pieces(); !piece.empty(); piece = pieces()) out += piece;
  return out;
}

}  // namespace prof::testing
