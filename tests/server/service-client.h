// Test helpers for the service's end-to-end tests: request texts for the shared loopback test
// client, and a reader of the service's log records in both of their forms (console lines and
// JSON lines).
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <lumaris/strings/utf8.h>
#include "tests/support/http-client.h"

namespace servicetest {

using testsupport::Connection;
using testsupport::Response;

// A request head with the given method and target, Host set, extra header lines and a body
// (Content-Length is added for a non-empty body unless extra names a framing of its own).
inline std::string Request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& extra = {}, const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& h : extra) {
    r += h + "\r\n";
    if (h.rfind("Content-Length:", 0) == 0 || h.rfind("Transfer-Encoding:", 0) == 0) framed = true;
  }
  if (!body.empty() && !framed) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One log record; values of fields keep their JSON form decoded: strings unescaped, numbers as
// written. Fields keep their order.
struct Record {
  std::string level;
  std::string ts;  // the time as written
  std::string caller;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<bool> fieldIsString;
  std::string stack;

  const std::string* Field(const std::string& key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& f : fields) keys.push_back(f.first);
    return keys;
  }
  bool IsString(const std::string& key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].first == key) return fieldIsString[i];
    }
    return false;
  }
};

namespace detail {

inline void skipSpace(const std::string& s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

inline std::string parseString(const std::string& s, std::size_t& i) {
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
      default: out += e;
    }
  }
  if (i >= s.size()) throw std::runtime_error("unterminated JSON string in: " + s);
  ++i;
  return out;
}

// A flat JSON object; values are strings or bare tokens (numbers).
inline std::vector<std::tuple<std::string, std::string, bool>> parseObject(const std::string& s) {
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
inline bool startsConsoleRecord(const std::string& line) {
  return line.size() > 24 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' && line[10] == 'T' &&
         line.find('\t') != std::string::npos;
}

}  // namespace detail

// The service's records in text, in order: JSON lines when json, else console lines (a line
// that does not start a record belongs to the stack of the record before it). Lines of other
// writers (the HTTP server's own diagnostics) are skipped.
inline std::vector<Record> ParseRecords(const std::string& text, bool json) {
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
      for (auto& [k, v, isString] : detail::parseObject(line)) {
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
    if (!detail::startsConsoleRecord(line)) {
      if (!records.empty() && (line.empty() || line[0] != '2')) {
        if (!records.back().stack.empty()) records.back().stack += '\n';
        records.back().stack += line;
      }
      continue;
    }
    Record r;
    std::vector<std::string> parts;
    std::size_t p = 0;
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
      for (auto& [k, v, isString] : detail::parseObject(line.substr(p))) {
        r.fields.emplace_back(k, v);
        r.fieldIsString.push_back(isString);
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace servicetest
