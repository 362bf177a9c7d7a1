// A reader of the service's log records in both of their forms (console lines and JSON lines),
// for the tests that judge the records a running service or the service's logger wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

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

  // The value of key, or null when the record has no such field.
  const std::string* Field(const std::string& key) const;
  std::vector<std::string> Keys() const;
  // Whether key's value was written as a JSON string (false also for a missing key).
  bool IsString(const std::string& key) const;
};

// The service's records in text, in order: JSON lines when json, else console lines (a line
// that does not start a record belongs to the stack of the record before it). Lines of other
// writers (the HTTP server's own diagnostics) are skipped; a line still being written is left.
std::vector<Record> ParseRecords(const std::string& text, bool json);

// Only the records of served requests ("request completed"), in order.
std::vector<Record> RequestRecords(const std::string& text, bool json);

}  // namespace testsupport
