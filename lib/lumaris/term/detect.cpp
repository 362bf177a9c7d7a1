/*
 * Decides whether the process may write colour, from environment variables and, under WSL, the
 * kernel's version file. NO_COLOR sets one half of the answer and the console checks the other,
 * while a tracer records each step if asked to. The process-wide decision is made once, on first
 * use, and its trace is written out then.
 */
#include <lumaris/term/detect.h>

#include <unistd.h>

#include <cstdlib>

#include <lumaris/io/fd.h>
#include <lumaris/strings/hex.h>

namespace term {
namespace {

constexpr std::string_view kTracePrefix = "COLOR_DEBUG: ";
constexpr std::size_t kProcVersionPrefix = 1024;

// A value as the trace shows it: quoted, control bytes escaped so the trace cannot drive the
// terminal it is read on.
std::string describe(const std::optional<std::string>& value) {
  if (!value) return "unset";
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and pass through unescaped; a tab
  // becomes \x09.
  for (unsigned char c : *value) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      strings::AppendHexDigits(out, c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Whether the first 1024 bytes of path hold "Microsoft"; false when it cannot be read.
bool procVersionNamesMicrosoft(const std::string& path) {
  std::string prefix;
  io::ReadFile(path, prefix, kProcVersionPrefix);
  return prefix.find("Microsoft") != std::string::npos;
}

// Collects trace lines into a list it does not own, which must outlive it; with a null list each
// call does nothing.
class Tracer {
 public:
  explicit Tracer(std::vector<std::string>* lines) : lines_(lines) {}
  void operator()(std::string_view text) {
    if (lines_) lines_->push_back(std::string(kTracePrefix) + std::string(text));
  }

 private:
  std::vector<std::string>* lines_;
};

// Stops at the first hit, so the trace shows no variable after the deciding one. With TERM set to
// "xterm" it ends at TERM is "xterm": color console.
bool decideAvailable(const Lookup& env, const std::string& procVersion, Tracer& trace) {
  for (std::string_view name : {"TERM", "COLORTERM", "FORCE_COLOR"}) {
    auto value = env(name);
    bool hit = nonEmpty(value);
    trace(std::string(name) + " is " + describe(value) + (hit ? ": color console" : ""));
    if (hit) return true;
  }
  {
    auto value = env("TERM_PROGRAM");
    bool hit = value && (*value == "Apple_Terminal" || *value == "Terminus" || *value == "Hyper" ||
                         *value == "iTerm.app");
    trace("TERM_PROGRAM is " + describe(value) + (hit ? ": color console" : ""));
    if (hit) return true;
  }
  {
    auto value = env("TERMINAL_EMULATOR");
    bool hit = value && *value == "JetBrains-JediTerm";
    trace("TERMINAL_EMULATOR is " + describe(value) + (hit ? ": color console" : ""));
    if (hit) return true;
  }
  auto wsl = env("WSL_DISTRO_NAME");
  trace("WSL_DISTRO_NAME is " + describe(wsl));
  // The variable alone does not decide: the version file must confirm it, and is read only when
  // the variable is non-empty.
  if (nonEmpty(wsl)) {
    bool hit = procVersionNamesMicrosoft(procVersion);
    trace(procVersion + (hit ? " names Microsoft: color console" : " does not name Microsoft"));
    if (hit) return true;
  }
  return false;
}

void writeTrace(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  io::WriteAll(STDOUT_FILENO, text);
}

}  // namespace

ColorDecision DecideColor(const Lookup& env, const std::string& procVersion) {
  ColorDecision d;
  auto debug = env("COLOR_DEBUG_MODE");
  // Only the exact value "on" enables tracing. The tracer writes straight into d, so the lines
  // leave with the returned decision.
  Tracer trace(debug && *debug == "on" ? &d.trace : nullptr);

  auto noColor = env("NO_COLOR");
  d.enabled = !nonEmpty(noColor);
  trace("NO_COLOR is " + describe(noColor) + (d.enabled ? ": color enabled" : ": color disabled"));
  // Evaluated even when NO_COLOR has disabled colour, so that the field and the trace are complete
  // either way.
  d.available = decideAvailable(env, procVersion, trace);
  trace(std::string("color available: ") + (d.available ? "yes" : "no"));
  trace(std::string("result: ") + (d.Colored() ? "color on" : "color off"));
  return d;
}

std::optional<std::string> SystemEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise, hence the temporary copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

const ColorDecision& ProcessColor() {
  // A function-local static is initialized once, even with concurrent first callers, so the trace
  // is written once and other static initializers may call this early.
  static const ColorDecision decision = [] {
    ColorDecision d = DecideColor(SystemEnvironment);
    writeTrace(d.trace);
    return d;
  }();
  return decision;
}

namespace {
// Takes the decision before main runs, whatever the order of other static initializers.
[[maybe_unused]] const bool kDecidedAtStart = (ProcessColor(), true);
}  // namespace

}  // namespace term
