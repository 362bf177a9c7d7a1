#include <lumaris/yaml/yaml.h>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <lumaris/yaml/document.h>
#include <lumaris/yaml/scalar.h>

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

// Beyond this much collected fault text the list is cut as well: a long key that occurs twice
// in a mapping reached through many aliases would repeat without end.
constexpr std::size_t kMaxFaultBytes = std::size_t{1} << 20;

bool isNull(const Node& node) { return node.kind == Kind::Scalar && node.tag == "!!null"; }

bool isMergeKey(const Node& node) {
  return node.kind == Kind::Scalar && node.value == "<<" && node.tag == "!!merge";
}

bool isMap(const Node& node) {
  return node.kind == Kind::Mapping ||
         (node.kind == Kind::Alias && node.target->kind == Kind::Mapping);
}

[[noreturn]] void mergeFault() {
  throw Fault{"yaml: map merge requires map or sequence of maps as the value"};
}

// Texts handed around while decoding point into the document (or into decoded "!!binary"
// bytes), so a value reached through many aliases costs no copy; the text fields receive
// their values once decoding is over.
class Decoder {
 public:
  // Decodes node into target; returns whether it was stored (a null or a fault stores nothing).
  bool decode(const Node& node, const Target& target) {
    if (target.isText()) {
      std::optional<std::string_view> value = text(node);
      if (value) assigned_[&target.text()] = *value;
      return value.has_value();
    }
    count();
    switch (node.kind) {
      case Kind::Alias: {
        Expansion expansion(*this, node);
        return decode(*node.target, target);
      }
      case Kind::Scalar:
        // Malformed Base64 is a fault of its own, whatever the target.
        if (node.tag == "!!binary") binary(node);
        if (isNull(node)) return false;
        typeFault(node, target.typeName());
        return false;
      case Kind::Sequence: typeFault(node, target.typeName()); return false;
      case Kind::Mapping:
        if (duplicateKeys(node)) return false;
        return record(node, target);
    }
    return false;
  }

  // Gives every text field the last value decoded for it.
  void store() {
    for (const auto& [field, value] : assigned_) field->assign(value);
  }

  error::Result<> result() const {
    if (faults_.empty()) return {};
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& fault : faults_) message += "\n  " + fault;
    if (truncated_)
      message +=
          "\n  too many errors; only the first " + std::to_string(faults_.size()) + " are shown";
    return error::Failure{std::move(message)};
  }

 private:
  // One alias being followed: a second visit on the same path is a cycle, and chains are as
  // bounded as nesting.
  class Expansion {
   public:
    Expansion(Decoder& decoder, const Node& alias) : decoder_(decoder), alias_(alias) {
      if (alias.expanding) throw Fault{"yaml: anchor '" + alias.value + "' value contains itself"};
      if (decoder.aliasDepth_ >= static_cast<long>(kMaxDepth)) {
        throw Fault{"yaml: exceeded max depth of " + std::to_string(kMaxDepth)};
      }
      alias.expanding = true;
      ++decoder.aliasDepth_;
    }
    Expansion(const Expansion&) = delete;
    Expansion& operator=(const Expansion&) = delete;
    ~Expansion() {
      alias_.expanding = false;
      --decoder_.aliasDepth_;
    }

   private:
    Decoder& decoder_;
    const Node& alias_;
  };

  void count() {
    ++decodes_;
    if (aliasDepth_ > 0) ++aliasDecodes_;
    if (aliasDecodes_ > 100 && decodes_ > 1000 &&
        static_cast<double>(aliasDecodes_) / static_cast<double>(decodes_) >
            allowedAliasRatio(decodes_)) {
      throw Fault{"yaml: document contains excessive aliasing"};
    }
  }

  void addFault(const std::string& fault) {
    if (truncated_) return;
    if (!faults_.empty() &&
        (faults_.size() >= kMaxFaults || faultBytes_ + fault.size() > kMaxFaultBytes)) {
      truncated_ = true;
      return;
    }
    faultBytes_ += fault.size();
    faults_.push_back(fault);
  }

  void typeFault(const Node& node, const std::string& typeName) {
    std::string fault = "line " + std::to_string(node.line) + ": cannot unmarshal " + node.tag;
    if (node.kind == Kind::Scalar) fault += " `" + ShortenValue(node.value) + "`";
    addFault(fault + " into " + typeName);
  }

  // The bytes of a "!!binary" scalar, decoded once however often it is reached.
  const std::string& binary(const Node& node) {
    auto found = binaries_.find(&node);
    if (found != binaries_.end()) return found->second;
    std::optional<std::string> bytes = DecodeBase64(node.value);
    if (!bytes) throw Fault{"yaml: !!binary value contains invalid base64 data"};
    return binaries_.emplace(&node, std::move(*bytes)).first->second;
  }

  // Decodes node where a text is expected: a field's value, or a mapping key.
  std::optional<std::string_view> text(const Node& node) {
    count();
    switch (node.kind) {
      case Kind::Alias: {
        Expansion expansion(*this, node);
        return text(*node.target);
      }
      case Kind::Scalar:
        if (node.tag == "!!binary") return std::string_view(binary(node));
        if (isNull(node)) return std::nullopt;
        return std::string_view(node.value);
      case Kind::Sequence: typeFault(node, "string"); return std::nullopt;
      case Kind::Mapping:
        if (!duplicateKeys(node)) typeFault(node, "string");
        return std::nullopt;
    }
    return std::nullopt;
  }

  // One fault for every pair of equal keys (same kind, same text), in document order; worked
  // out once per mapping however often it is reached.
  bool duplicateKeys(const Node& node) {
    auto cached = duplicates_.find(&node);
    if (cached == duplicates_.end())
      cached = duplicates_.emplace(&node, findDuplicateKeys(node)).first;
    for (const std::string& fault : cached->second) {
      if (truncated_) break;
      addFault(fault);
    }
    return !cached->second.empty();
  }

  static std::vector<std::string> findDuplicateKeys(const Node& node) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> seen[4];
    const auto& content = node.content;
    for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
      seen[static_cast<int>(content[i]->kind)][content[i]->value].push_back(i);
    }
    std::vector<std::string> faults;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i + 1 < content.size(); i += 2) {
      const Node& first = *content[i];
      for (std::size_t j : seen[static_cast<int>(first.kind)][first.value]) {
        if (j <= i) continue;
        // Beyond what the list can show, one more only marks it as cut.
        if (faults.size() > kMaxFaults || bytes > kMaxFaultBytes) return faults;
        faults.push_back("line " + std::to_string(content[j]->line) + ": mapping key " +
                         QuoteText(content[j]->value) + " already defined at line " +
                         std::to_string(first.line));
        bytes += faults.back().size();
      }
    }
    return faults;
  }

  // The mapping's own keys first; then its merge value, whose keys fill only what no earlier
  // key of this mapping (or of the mapping merging into it) has set.
  bool record(const Node& node, const Target& target) {
    std::unordered_set<std::string_view>* applied = applied_;
    applied_ = nullptr;
    const Node* mergeValue = nullptr;
    for (std::size_t i = 0; i + 1 < node.content.size(); i += 2) {
      const Node& keyNode = *node.content[i];
      if (isMergeKey(keyNode)) {
        mergeValue = node.content[i + 1];
        continue;
      }
      std::optional<std::string_view> key = text(keyNode);
      if (!key) continue;
      if (applied != nullptr && !applied->insert(*key).second) continue;
      if (const Target* field = target.field(*key)) decode(*node.content[i + 1], *field);
    }
    applied_ = applied;
    if (mergeValue != nullptr) merge(node, *mergeValue, target);
    return true;
  }

  void merge(const Node& parent, const Node& value, const Target& target) {
    std::unordered_set<std::string_view>* outer = applied_;
    std::unordered_set<std::string_view> own;
    if (applied_ == nullptr) {
      for (std::size_t i = 0; i + 1 < parent.content.size(); i += 2) {
        if (std::optional<std::string_view> key = keyText(*parent.content[i])) own.insert(*key);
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
  std::optional<std::string_view> keyText(const Node& node) {
    count();
    const Node& key = node.kind == Kind::Alias ? *node.target : node;
    if (key.kind != Kind::Scalar || isNull(key)) return std::nullopt;
    if (key.tag == "!!binary") return std::string_view(binary(key));
    return std::string_view(key.value);
  }

  std::vector<std::string> faults_;
  std::size_t faultBytes_ = 0;
  bool truncated_ = false;
  long decodes_ = 0;
  long aliasDecodes_ = 0;
  long aliasDepth_ = 0;
  std::unordered_set<std::string_view>* applied_ = nullptr;  // keys set so far while merging
  std::unordered_map<std::string*, std::string_view> assigned_;
  std::unordered_map<const Node*, std::string> binaries_;
  std::unordered_map<const Node*, std::vector<std::string>> duplicates_;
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
      &thread,
      &attributes,
      [](void* argument) -> void* {
        auto* job = static_cast<Call*>(argument);
        try {
          (*job->work)();
        } catch (...) {
          job->failure = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "cannot start the YAML decoder");
  pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace

error::Result<> Decode(std::string_view text, const Target& target) {
  try {
    Document document = ParseDocument(text);
    if (document.root == nullptr) return {};
    Decoder decoder;
    auto work = [&] { decoder.decode(*document.root, target); };
    try {
      runWithStackFor(std::min(document.aliases, kMaxDepth) + document.depth + 8, work);
    } catch (Fault&) {
      decoder.store();
      throw;
    }
    decoder.store();
    return decoder.result();
  } catch (Fault& fault) {
    return error::Failure{std::move(fault.message)};
  }
}

}  // namespace yaml
