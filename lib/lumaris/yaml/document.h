// The node tree of one YAML document, built from libyaml's event stream: every node with its
// resolved tag and line, aliases linked to their anchors. Syntax faults come back as the
// message users see. Internal to the yaml library.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace yaml {

// A fault that ends decoding at once; message is the whole text users see ("yaml: ...").
struct Fault {
  std::string message;
};

// More nested collections than this end the parse: no stack and no tree grows without bound.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Kind { Scalar, Sequence, Mapping, Alias };

struct Node {
  Kind kind = Kind::Scalar;
  // Short form: "!!str", "!!int", "!!seq", "!!map", ...; an explicit tag as written.
  std::string tag;
  // A scalar's text after unquoting and folding; an alias's anchor name.
  std::string value;
  std::size_t line = 0;              // 1-based
  std::vector<const Node*> content;  // sequence items; mapping keys and values, alternating
  const Node* target = nullptr;      // an alias's anchored node
  mutable bool expanding = false;    // an alias being decoded on the current path
};

struct Document {
  std::deque<Node> nodes;      // owns every node; children point into it
  const Node* root = nullptr;  // null when the text holds no document
  std::size_t aliases = 0;     // alias nodes
  std::size_t depth = 0;       // deepest nesting of collections
};

// Parses the first document of text; later documents are never read. Throws Fault on a syntax
// fault, an unknown anchor or excessive nesting, std::bad_alloc when libyaml runs out of memory.
Document ParseDocument(std::string_view text);

}  // namespace yaml
