#include <lumaris/yaml/document.h>

#include <yaml.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include <lumaris/yaml/scalar.h>

namespace yaml {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(
        &parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { yaml_parser_delete(&parser_); }

  // The next event; a fault of the reader ends the parse.
  bool next(yaml_event_t& event) {
    if (yaml_parser_parse(&parser_, &event)) return true;
    fail();
  }

 private:
  // The line of a syntax fault: where the construct began when that lies beyond the first line,
  // else where the fault was found. libyaml counts from 0; the tokenizer stops before it moves
  // on to the next line, so its faults count one more, and a 0 leaves the line out.
  [[noreturn]] void fail() {
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::size_t line = 0;
    if (parser_.error != YAML_READER_ERROR) {
      if (parser_.context_mark.line != 0) {
        line = parser_.context_mark.line;
      } else {
        line = parser_.problem_mark.line;
      }
      if (line != 0 && parser_.error == YAML_SCANNER_ERROR) ++line;
    }
    std::string message = "yaml: ";
    if (line != 0) message += "line " + std::to_string(line) + ": ";
    message +=
        parser_.problem != nullptr ? parser_.problem : "unknown problem parsing YAML content";
    throw Fault{std::move(message)};
  }

  yaml_parser_t parser_{};
};

// Owns one event until the next one is read.
struct Event {
  yaml_event_t event{};
  bool held = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { release(); }
  void release() {
    if (held) yaml_event_delete(&event);
    held = false;
  }
};

std::string text(const yaml_char_t* chars) {
  return chars == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(chars));
}

class Builder {
 public:
  explicit Builder(Document& document) : document_(document) {}

  // Adds the node of one event; returns false once the document has ended.
  bool add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: addScalar(event); return true;
      case YAML_ALIAS_EVENT: addAlias(event); return true;
      case YAML_SEQUENCE_START_EVENT:
        open(event,
             Kind::Sequence,
             event.data.sequence_start.tag,
             event.data.sequence_start.anchor,
             "!!seq");
        return true;
      case YAML_MAPPING_START_EVENT:
        open(event,
             Kind::Mapping,
             event.data.mapping_start.tag,
             event.data.mapping_start.anchor,
             "!!map");
        return true;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: open_.pop_back(); return true;
      case YAML_DOCUMENT_END_EVENT: return false;
      default:  // stream and document starts carry no node
        return true;
    }
  }

 private:
  Node& create(const yaml_event_t& event, Kind kind, const yaml_char_t* anchor) {
    Node& node = document_.nodes.emplace_back();
    node.kind = kind;
    node.line = event.start_mark.line + 1;
    if (open_.empty()) {
      document_.root = &node;
    } else {
      open_.back()->content.push_back(&node);
    }
    // Registered before the node's children, so an alias inside it finds it (and is caught as
    // self-containing when decoded).
    if (anchor != nullptr) anchors_[text(anchor)] = &node;
    return node;
  }

  static bool explicitTag(const yaml_char_t* tag) {
    return tag != nullptr && !(tag[0] == '!' && tag[1] == '\0');
  }

  void addScalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    Node& node = create(event, Kind::Scalar, scalar.anchor);
    node.value.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
    if (explicitTag(scalar.tag)) {
      node.tag = ShortTag(text(scalar.tag));
    } else if (scalar.style != YAML_PLAIN_SCALAR_STYLE) {
      node.tag = "!!str";
    } else if (node.value == "<<") {
      node.tag = "!!merge";
    } else {
      node.tag = ResolvePlain(node.value);
    }
  }

  void addAlias(const yaml_event_t& event) {
    std::string name = text(event.data.alias.anchor);
    auto found = anchors_.find(name);
    if (found == anchors_.end()) throw Fault{"yaml: unknown anchor '" + name + "' referenced"};
    Node& node = create(event, Kind::Alias, nullptr);
    ++document_.aliases;
    node.value = std::move(name);
    node.target = found->second;
  }

  void open(const yaml_event_t& event, Kind kind, const yaml_char_t* tag, const yaml_char_t* anchor,
            const char* defaultTag) {
    if (open_.size() >= kMaxDepth) {
      // Counted like a tokenizer fault: the line of the collection that goes one level too deep.
      std::string message = "yaml: ";
      if (event.start_mark.line != 0)
        message += "line " + std::to_string(event.start_mark.line + 1) + ": ";
      throw Fault{message + "exceeded max depth of " + std::to_string(kMaxDepth)};
    }
    Node& node = create(event, kind, anchor);
    node.tag = explicitTag(tag) ? ShortTag(text(tag)) : defaultTag;
    open_.push_back(&node);
    document_.depth = std::max(document_.depth, open_.size());
  }

  Document& document_;
  std::vector<Node*> open_;  // collections whose end has not come yet, innermost last
  std::unordered_map<std::string, const Node*> anchors_;
};

}  // namespace

Document ParseDocument(std::string_view text) {
  Document document;
  Parser parser(text);
  Builder builder(document);
  Event event;
  // The stream's end comes at once when the text holds no document.
  for (;;) {
    event.release();
    parser.next(event.event);
    event.held = true;
    if (event.event.type == YAML_STREAM_END_EVENT || !builder.add(event.event)) break;
  }
  return document;
}

}  // namespace yaml
