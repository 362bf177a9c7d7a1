#include "lib/yaml/yaml.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/yaml/document.h"
#include "lib/yaml/scalar.h"

namespace yaml {

Target Target::Text(std::string& out) {
  Target target;
  target.text_ = &out;
  target.typeName_ = "string";
  return target;
}

Target Target::Record(std::string typeName, std::vector<Field> fields) {
  Target target;
  target.typeName_ = std::move(typeName);
  target.fields_ = std::move(fields);
  return target;
}

const Target* Target::field(std::string_view key) const {
  for (const Field& field : fields_) {
    if (field.key == key) return &field.target;
  }
  return nullptr;
}

namespace {

// Beyond this many collected faults the list is cut: equal keys alone can make a quadratic
// number of them.
constexpr std::size_t kMaxFaults = 10000;

// Alias expansion is bounded by the share of decode steps spent inside aliases: nearly all of
// them for small documents, falling to a tenth for large ones, so the work stays proportional
// to the document and never to its expansion.
constexpr long kAliasRatioRangeLow = 400000;
constexpr long kAliasRatioRangeHigh = 4000000;

double allowedAliasRatio(long decodes) {
  if (decodes <= kAliasRatioRangeLow) return 0.99;
  if (decodes >= kAliasRatioRangeHigh) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(decodes - kAliasRatioRangeLow) /
                        static_cast<double>(kAliasRatioRangeHigh - kAliasRatioRangeLow));
}

bool isNull(const Node& node) { return node.kind == Kind::Scalar && node.tag == "!!null"; }

bool isMergeKey(const Node& node) { return node.kind == Kind::Scalar && node.value == "<<" && node.tag == "!!merge"; }

class Decoder {
 public:
  // Decodes node into target; returns whether it was stored (a null or a fault stores nothing).
  bool decode(const Node& node, const Target& target) {
    count();
    if (node.kind == Kind::Alias) return alias(node, target);
    switch (node.kind) {
      case Kind::Scalar:
        return scalar(node, target);
      case Kind::Sequence:
        typeFault(node, target);
        return false;
      default:
        return mapping(node, target);
    }
  }

  std::optional<std::string> result() const {
    if (faults_.empty()) return std::nullopt;
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& fault : faults_) message += "\n  " + fault;
    if (truncated_) message += "\n  too many errors; only the first " + std::to_string(kMaxFaults) + " are shown";
    return message;
  }

 private:
  void count() {
    ++decodes_;
    if (aliasDepth_ > 0) ++aliasDecodes_;
    if (aliasDecodes_ > 100 && decodes_ > 1000 &&
        static_cast<double>(aliasDecodes_) / static_cast<double>(decodes_) > allowedAliasRatio(decodes_)) {
      throw Fault{"yaml: document contains excessive aliasing"};
    }
  }

  void addFault(std::string fault) {
    if (faults_.size() >= kMaxFaults) {
      truncated_ = true;
      return;
    }
    faults_.push_back(std::move(fault));
  }

  void typeFault(const Node& node, const Target& target) {
    std::string fault = "line " + std::to_string(node.line) + ": cannot unmarshal " + node.tag;
    if (node.kind == Kind::Scalar) fault += " `" + ShortenValue(node.value) + "`";
    addFault(fault + " into " + target.typeName());
  }

  bool alias(const Node& node, const Target& target) {
    if (node.expanding) throw Fault{"yaml: anchor '" + node.value + "' value contains itself"};
    // Chains of aliases recurse; bounded like nesting, so the stack stays small.
    if (aliasDepth_ >= static_cast<long>(kMaxDepth)) {
      throw Fault{"yaml: exceeded max depth of " + std::to_string(kMaxDepth)};
    }
    node.expanding = true;
    ++aliasDepth_;
    struct Restore {
      const Node& node;
      long& depth;
      ~Restore() {
        node.expanding = false;
        --depth;
      }
    } restore{node, aliasDepth_};
    return decode(*node.target, target);
  }

  bool scalar(const Node& node, const Target& target) {
    std::optional<std::string> bytes;
    if (node.tag == "!!binary") {
      bytes = DecodeBase64(node.value);
      if (!bytes) throw Fault{"yaml: !!binary value contains invalid base64 data"};
    } else if (isNull(node)) {
      return false;
    }
    if (!target.isText()) {
      typeFault(node, target);
      return false;
    }
    target.text() = bytes ? std::move(*bytes) : node.value;
    return true;
  }

  // One fault for every pair of equal keys (same kind, same text), in document order.
  bool duplicateKeys(const Node& node) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> seen[4];
    const auto& content = node.content;
    bool found = false;
    for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
      seen[static_cast<int>(content[i]->kind)][content[i]->value].push_back(i);
    }
    for (std::size_t i = 0; i + 1 < content.size() && !truncated_; i += 2) {
      const Node& first = *content[i];
      const auto& same = seen[static_cast<int>(first.kind)][first.value];
      for (std::size_t j : same) {
        if (j <= i) continue;
        found = true;
        addFault("line " + std::to_string(content[j]->line) + ": mapping key " + QuoteText(content[j]->value) +
                 " already defined at line " + std::to_string(first.line));
        if (truncated_) break;
      }
    }
    return found;
  }

  bool mapping(const Node& node, const Target& target) {
    if (duplicateKeys(node)) return false;
    if (target.isText()) {
      typeFault(node, target);
      return false;
    }
    return record(node, target);
  }

  // The mapping's own keys first; then its merge value, whose keys fill only what no earlier
  // key of this mapping (or of the mapping merging into it) has set.
  bool record(const Node& node, const Target& target) {
    std::unordered_set<std::string>* applied = applied_;
    applied_ = nullptr;
    const Node* mergeValue = nullptr;
    std::string key;
    const Target keyTarget = Target::Text(key);
    for (std::size_t i = 0; i + 1 < node.content.size(); i += 2) {
      const Node& keyNode = *node.content[i];
      if (isMergeKey(keyNode)) {
        mergeValue = node.content[i + 1];
        continue;
      }
      if (!decode(keyNode, keyTarget)) continue;
      if (applied != nullptr && !applied->insert(key).second) continue;
      if (const Target* field = target.field(key)) decode(*node.content[i + 1], *field);
    }
    applied_ = applied;
    if (mergeValue != nullptr) merge(node, *mergeValue, target);
    return true;
  }

  [[noreturn]] static void mergeFault() {
    throw Fault{"yaml: map merge requires map or sequence of maps as the value"};
  }

  static bool isMap(const Node& node) {
    return node.kind == Kind::Mapping || (node.kind == Kind::Alias && node.target->kind == Kind::Mapping);
  }

  void merge(const Node& parent, const Node& value, const Target& target) {
    std::unordered_set<std::string>* outer = applied_;
    std::unordered_set<std::string> own;
    if (applied_ == nullptr) {
      for (std::size_t i = 0; i + 1 < parent.content.size(); i += 2) {
        if (std::optional<std::string> key = keyText(*parent.content[i])) own.insert(std::move(*key));
      }
      applied_ = &own;
    }
    if (value.kind == Kind::Sequence) {
      for (const Node* item : value.content) {
        if (!isMap(*item)) mergeFault();
        decode(*item, target);
      }
    } else {
      if (!isMap(value)) mergeFault();
      decode(value, target);
    }
    applied_ = outer;
  }

  // A key's text as a record field would see it, without faults of its own: those were
  // reported when the mapping's keys were decoded.
  std::optional<std::string> keyText(const Node& node) {
    count();
    const Node& key = node.kind == Kind::Alias ? *node.target : node;
    if (key.kind != Kind::Scalar || isNull(key)) return std::nullopt;
    if (key.tag == "!!binary") return DecodeBase64(key.value);
    return key.value;
  }

  std::vector<std::string> faults_;
  bool truncated_ = false;
  long decodes_ = 0;
  long aliasDecodes_ = 0;
  long aliasDepth_ = 0;
  std::unordered_set<std::string>* applied_ = nullptr;  // keys set so far while merging
};

// Decoding recurses once per nested collection and once per alias on the way, up to kMaxDepth
// aliases. A document that can go deeper than the caller's stack safely holds runs on a thread
// whose stack has room for all of its levels; that room is only reserved, and pages are used
// as the recursion reaches them.
constexpr std::size_t kLevelsOnCallerStack = 256;
constexpr std::size_t kStackPerLevel = 16 << 10;

template <class Work>
void runWithStackFor(std::size_t levels, Work& work) {
  if (levels <= kLevelsOnCallerStack) {
    work();
    return;
  }
  struct Call {
    Work* work;
    std::exception_ptr failure;
  } call{&work, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, levels * kStackPerLevel);
  pthread_t thread;
  int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* call = static_cast<Call*>(argument);
        try {
          (*call->work)();
        } catch (...) {
          call->failure = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start the YAML decoder");
  pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace

std::optional<std::string> Decode(std::string_view text, const Target& target) {
  try {
    Document document = ParseDocument(text);
    if (document.root == nullptr) return std::nullopt;
    Decoder decoder;
    auto work = [&] { decoder.decode(*document.root, target); };
    // Records nest a few levels beyond the collections themselves.
    runWithStackFor(std::min(document.aliases, kMaxDepth) + document.depth + 8, work);
    return decoder.result();
  } catch (Fault& fault) {
    return std::move(fault.message);
  }
}

}  // namespace yaml
