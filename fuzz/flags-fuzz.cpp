// Fuzzes the command-line parser with any argument vector: the input's first byte picks the
// terminal width and the completion mode, the rest splits at NUL bytes into the words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <lumaris/flags/parser.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int width = data[0] & 0x3f;  // 0 (unknown) to 63 columns: narrow terminals wrap
  const int mode = data[0] >> 6;     // 1: complete, 2: verbose completion, else parse
  std::vector<std::string> args;
  if (size > 1) {
    args.emplace_back();
    for (std::size_t i = 1; i < size; ++i) {
      if (data[i] == 0) {
        args.emplace_back();
      } else {
        args.back() += static_cast<char>(data[i]);
      }
    }
  }

  std::string out, err, config;
  bool serve = false, version = false;
  flags::Settings s;
  s.programName = "lumaris";
  s.completionVariable = "LUMARIS_COMPLETION";
  s.environment = [mode](std::string_view) -> std::optional<std::string> {
    if (mode == 1) return "1";
    if (mode == 2) return "verbose";
    return std::nullopt;
  };
  s.out = [&](std::string_view t) { out += t; };
  s.err = [&](std::string_view t) { err += t; };
  s.terminalWidth = [width] { return width; };
  flags::Parser p(std::move(s));
  p.AddGroup("Application Options")
      .AddValue('l', "config", "Path to the configuration file", &config);
  p.AddCommand("serve").selected = &serve;
  p.AddCommand("version").selected = &version;

  switch (p.Parse(args)) {
    case flags::Outcome::kParsed:
      check(p.Active() != nullptr && serve != version && out.empty() && err.empty());
      break;
    case flags::Outcome::kHelp:
      check(out.starts_with("Usage:\n") && out.ends_with("\n\n") && err.empty());
      break;
    case flags::Outcome::kFailed: check(out.empty() && !err.empty() && err.back() == '\n'); break;
    case flags::Outcome::kCompleted:
      check(mode != 0 && err.empty() && config.empty() && p.Active() == nullptr);
      break;
  }
  return 0;
}
