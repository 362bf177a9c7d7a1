// Decoding a YAML configuration file into a record of text fields. The first document of the
// text is read with libyaml; plain scalars get their tags, anchors, aliases and merge keys ("<<")
// are followed, and every type fault is collected in document order. A fault comes back as
// the exact message users see, so callers decide how to report it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <lumaris/error/result.h>

namespace yaml {

struct Field;

// Where a YAML node decodes to: a text field, or a record of named fields.
class Target {
 public:
  // A text field: any scalar is stored as its text as written (a "!!binary" one as its bytes).
  static Target Text(std::string& out);
  // A record; typeName names it in type faults, each field's key is matched exactly.
  static Target Record(std::string typeName, std::vector<Field> fields);

  bool isText() const { return text_ != nullptr; }
  std::string& text() const { return *text_; }
  const std::string& typeName() const { return typeName_; }
  // The field for key, or null when the record has none.
  const Target* field(std::string_view key) const;

 private:
  std::string* text_ = nullptr;
  std::string typeName_;
  std::vector<Field> fields_;
};

struct Field {
  std::string key;
  Target target;
};

// Decodes the first document of text into target. Fails with the fault message ("yaml: ...")
// when the text cannot be read or does not fit the target; fields already decoded keep their
// values. Throws std::bad_alloc (or another std::exception) on failures outside YAML faults.
error::Result<> Decode(std::string_view text, const Target& target);

}  // namespace yaml
