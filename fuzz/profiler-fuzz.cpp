// The diagnostics sub-tree's parsers of outside input: query parameters, numbers, redirect
// targets, the symbol look-up's address stream, and the JSON strings the variables are written in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <lumaris/server/profiler-escape.h>
#include <lumaris/server/profiler-params.h>
#include <lumaris/server/profiler-redirect.h>
#include <lumaris/server/profiler-symbol.h>
#include <lumaris/server/profiler-vars.h>
#include <lumaris/strings/json.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (std::string_view key : {"seconds", "debug", "gc"}) {
    const std::string value = server::queryValue(input, key);
    server::parseDecimalInteger(value);
    if (const auto number = server::parseDecimalNumber(value)) {
      check(server::waitDuration(*number).count() >= 0);
    }
  }

  // The first line is taken as the path, the rest as the query.
  const std::size_t eol = input.find('\n');
  const std::string_view path = input.substr(0, eol);
  const std::string_view query =
      eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  const std::string target = server::redirectTarget(path, "/pprof/", query);
  for (const char c : target) check(c >= 0x20 && c < 0x7f);
  const std::string cleaned = server::cleanPath(path);
  check(cleaned.find("//") == std::string::npos);
  check(server::cleanPath(cleaned) == cleaned);
  const std::string escaped = server::htmlEscape(target);
  check(escaped.find_first_of("<>\"'") == std::string::npos);

  // The address stream in two pieces split where the input says, with a small bound.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  server::SymbolLookup lookup(
      [](std::uint64_t address) -> std::optional<std::string> {
        if (address % 3 != 0) return std::nullopt;
        return "fn" + std::to_string(address);
      },
      4096);
  lookup.Feed(input.substr(0, split));
  lookup.Feed(input.substr(split));
  const std::string answer = lookup.Finish();
  check(answer.starts_with("num_symbols: 1\n"));
  check(answer.size() < 4096 + 64);

  for (strings::JSONEscape escape : {strings::JSONEscape::kPlain, strings::JSONEscape::kHTMLSafe}) {
    const std::string json = strings::JSONString(input, escape);
    check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
    for (const char c : json) check(static_cast<unsigned char>(c) >= 0x20);
  }
  return 0;
}
