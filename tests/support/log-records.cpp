/*
 * Turns log text into Record values by cutting it into lines and parsing each one as JSON or as
 * tab-separated console columns. One small JSON reader serves both forms: it reads a whole JSON
 * line, or the object that ends a console line. It works through an index that the helpers
 * advance, and throws std::runtime_error where the text breaks its grammar. RequestRecords filters
 * what ParseRecords returns.
 */
#include "tests/support/log-records.h"

#include <cctype>
#include <stdexcept>
#include <string>
#include <tuple>

#include <lumaris/strings/utf8.h>

namespace testsupport {

// Returns the first match when a key repeats. The pointer leads into fields, so it holds only
// while the record lives and fields is unchanged.
const std::string* Record::Field(const std::string& key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> Record::Keys() const {
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.first);
  return keys;
}

bool Record::IsString(const std::string& key) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The two vectors run in parallel: whoever adds a field must push its flag too.
    if (fields[i].first == key) return fieldIsString[i];
  }
  return false;
}

namespace {

void skipSpace(const std::string& s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string parseString(const std::string& s, std::size_t& i) {
  // At the end of s, s[i] reads as the terminating null character, so a cut-off object throws here
  // as well.
  if (s[i] != '"') throw std::runtime_error("expected a JSON string in: " + s);
  ++i;
  std::string out;
  while (i < s.size() && s[i] != '"') {
    char c = s[i++];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = s[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        unsigned v = static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16));
        i += 4;
        strings::AppendUtf8(out, v);
        break;
      }
      // An escaped quote, backslash or slash stands for itself.
      default: out += e;
    }
  }
  if (i >= s.size()) throw std::runtime_error("unterminated JSON string in: " + s);
  ++i;
  return out;
}

// A flat JSON object; values are strings or bare tokens (numbers).
std::vector<std::tuple<std::string, std::string, bool>> parseObject(const std::string& s) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') throw std::runtime_error("expected a JSON object: " + s);
  ++i;
  for (;;) {
    skipSpace(s, i);
    if (i < s.size() && s[i] == '}') break;
    std::string key = parseString(s, i);
    skipSpace(s, i);
    if (s[i++] != ':') throw std::runtime_error("expected ':' in: " + s);
    skipSpace(s, i);
    if (s[i] == '"') {
      out.emplace_back(key, parseString(s, i), true);
    } else {
      // A bare token runs up to the next ',' or '}' and keeps its spelling: {"n":12.50} yields
      // "12.50" with the flag false.
      std::size_t start = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
      out.emplace_back(key, s.substr(start, i - start), false);
    }
    skipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    throw std::runtime_error("malformed JSON object: " + s);
  }
  return out;
}

// A console line starts with a local ISO 8601 time: 2022-05-13T15:27:55.101+0200 or ...Z.
bool startsConsoleRecord(const std::string& line) {
  // The size test comes first because it makes the fixed indexes valid. The shortest time, ending
  // in Z, has 24 characters, and the tab after it makes 25.
  return line.size() > 24 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' &&
         line[10] == 'T' && line.find('\t') != std::string::npos;
}

}  // namespace

std::vector<Record> ParseRecords(const std::string& text, bool json) {
  std::vector<Record> records;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (json) {
      if (line.empty() || line[0] != '{') continue;
      Record r;
      // The five known keys fill members of their own and lose their string flag; the rest become
      // fields, in the order written.
      for (auto& [k, v, isString] : parseObject(line)) {
        if (k == "level") r.level = v;
        else if (k == "ts") r.ts = v;
        else if (k == "caller") r.caller = v;
        else if (k == "msg") r.msg = v;
        else if (k == "stacktrace") r.stack = v;
        else {
          r.fields.emplace_back(k, v);
          r.fieldIsString.push_back(isString);
        }
      }
      records.push_back(std::move(r));
      continue;
    }
    if (!startsConsoleRecord(line)) {
      // A line that starts with '2' but is no record is dropped, since it may be another writer's
      // dated line. Other lines join the last record's stack, or are dropped when there is no
      // record yet.
      if (!records.empty() && (line.empty() || line[0] != '2')) {
        if (!records.back().stack.empty()) records.back().stack += '\n';
        records.back().stack += line;
      }
      continue;
    }
    Record r;
    std::vector<std::string> parts;
    std::size_t p = 0;
    // Cuts off time, level, caller and message. With a fourth tab, p ends just past it, where the
    // fields begin; without one, p ends at the line's end and no fields are parsed.
    for (int n = 0; n < 4; ++n) {
      std::size_t tab = line.find('\t', p);
      if (tab == std::string::npos) {
        parts.push_back(line.substr(p));
        p = line.size();
        break;
      }
      parts.push_back(line.substr(p, tab - p));
      p = tab + 1;
    }
    if (parts.size() < 4) {
      parts.push_back(line.substr(p));
      p = line.size();
    }
    while (parts.size() < 4) parts.emplace_back();
    r.ts = parts[0];
    r.level = parts[1];
    r.caller = parts[2];
    r.msg = parts[3];
    if (p < line.size()) {
      for (auto& [k, v, isString] : parseObject(line.substr(p))) {
        r.fields.emplace_back(k, v);
        r.fieldIsString.push_back(isString);
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<Record> RequestRecords(const std::string& text, bool json) {
  std::vector<Record> out;
  for (auto& r : ParseRecords(text, json)) {
    if (r.msg == "request completed") out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testsupport
