// The structured logger: records of a level, a message, the caller and typed fields, encoded as
// development console lines or production JSON lines, each written whole in one system call.
// Safe for concurrent use; nothing is allocated per record once a thread's buffer has grown.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include <lumaris/logging/field.h>
#include <lumaris/logging/output.h>
#include <lumaris/logging/sampler.h>

namespace logging {

enum class Mode { kDevelopment, kProduction };

// Nanoseconds since the Unix epoch.
using Clock = std::int64_t (*)();
std::int64_t SystemClock();
// The system's wall clock at the resolution of its timer tick: cheap enough to count every
// record by, and fine enough for windows of a second.
std::int64_t CoarseClock();

// Where records and the logger's own faults go, and where the time comes from. Tests and
// benchmarks put other descriptors, write calls and clocks here.
struct Options {
  int fd = 2;
  int errorFd = 2;
  // The time of records; null for the system's clock, which the sampler reads coarsely. An
  // injected clock serves both.
  Clock clock = nullptr;
  WriteCall write = SystemWrite;
  // Told how long a record waited for the output's lock when another writer held it.
  ContentionHook onContention = nullptr;
  // Production mode only; benchmarks of the whole encoding turn it off.
  bool sampling = true;
  // When it names a socket, records go there as journal entries at their level's priority, and
  // to fd only when the journal does not take one. Set when fd is the journal's stream.
  JournalTarget journal{};
};

class Logger;

// The statement that logs a record. Our own rather than std::source_location, which clang 14
// cannot make with this standard library; Here() as a default argument names the call's line.
struct Caller {
  static constexpr Caller Here(const char* file = __builtin_FILE(),
                               unsigned line = __builtin_LINE()) {
    return {file, line};
  }
  const char* file = "";  // empty, with line 0: no caller known
  unsigned line = 0;
};

// A message text logged again and again from one place, with its sampling counter's hash
// worked out once.
class Message {
 public:
  explicit Message(std::string_view text)
      : text_(text), hash_(Sampler::Hash(text)), plain_(PlainJSONText(text)) {}
  std::string_view text() const { return text_; }
  std::uint64_t hash() const { return hash_; }
  // Needs no escapes in a JSON string.
  bool plain() const { return plain_; }

 private:
  std::string_view text_;
  std::uint64_t hash_;
  bool plain_;
};

// A record that the check step let through: the caller builds its fields and writes it. False
// when the record is dropped (level off or sampled out); it was counted either way.
class Checked {
 public:
  Checked() = default;
  explicit operator bool() const { return logger_ != nullptr; }
  // Writes the record once; the caller is the statement that calls this.
  void Write(std::initializer_list<Field> fields, Caller caller = Caller::Here());

 private:
  friend class Logger;
  Checked(Logger* logger, Level level, const Message& message)
      : logger_(logger), level_(level), message_(&message) {}
  Logger* logger_ = nullptr;
  Level level_ = Level::kInfo;
  const Message* message_ = nullptr;
};

class Logger {
 public:
  // Development: from debug up, console lines, stacks from warn, no sampling.
  // Production: from info up, JSON lines, stacks from error, sampling.
  explicit Logger(Mode mode, Options options = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Mode mode() const { return mode_; }

  // Writes a text that is no record, such as another part's own line, whole to the records'
  // output (at level's priority where that is the journal); 0, or the errno of the failed write.
  int WriteText(std::string_view text, Level level) { return output_.Write(text, level); }
  bool Enabled(Level level) const { return level >= lowest_; }

  // The check step for records whose fields cost something to build: counts the record (as
  // every record is counted, before anything else is done with it) and lets it through only
  // when it is to be written.
  Checked Check(Level level, const Message& message) {
    if (!Enabled(level)) return {};
    if (sampler_ != nullptr && !sampler_->Check(level, message.hash(), countClock_())) return {};
    return {this, level, message};
  }

  // The caller is the statement that calls these; the stack, when the level takes one, starts
  // there.
  void Log(Level level, std::string_view message, std::span<const Field> fields,
           Caller caller = Caller::Here());
  void Debug(std::string_view message, std::initializer_list<Field> fields = {},
             Caller caller = Caller::Here());
  void Info(std::string_view message, std::initializer_list<Field> fields = {},
            Caller caller = Caller::Here());
  void Warn(std::string_view message, std::initializer_list<Field> fields = {},
            Caller caller = Caller::Here());
  void Error(std::string_view message, std::initializer_list<Field> fields = {},
             Caller caller = Caller::Here());

 private:
  friend class Sugar;
  friend class Checked;
  // Frames between the statement that logs and the stack capture: emit and the entry point.
  static constexpr int kEntryFrames = 2;
  // Checks and counts the record, then emits it.
  void write(Level level, std::string_view message, std::span<const Field> fields,
             const Caller& caller);
  // Encodes and writes a record that passed the checks; plainMessage: the message is known to
  // need no escapes.
  void emit(Level level, std::string_view message, bool plainMessage, std::span<const Field> fields,
            const Caller& caller);
  void reportOwnFault(std::int64_t time, std::string_view text, std::string_view detail);

  Mode mode_;
  Level lowest_;
  Level stackFrom_;
  Clock clock_;
  Clock countClock_;
  std::uint64_t zoneKey_;
  Output output_;
  Output errorOutput_;
  std::unique_ptr<Sampler> sampler_;  // production only
};

// The formatting front over a logger: messages from a template and text operands.
class Sugar {
 public:
  explicit Sugar(Logger& logger) : logger_(logger) {}

  // Without operands the message is tmpl unchanged. Otherwise each "%s" takes the next operand
  // and "%%" is one "%"; other marks stay as written, a "%s" without an operand left stays as
  // "%s", and operands left over are appended, each after a space, so that none is lost.
  void Infof(std::string_view tmpl, std::span<const std::string_view> args,
             Caller caller = Caller::Here());
  void Errorf(std::string_view tmpl, std::span<const std::string_view> args,
              Caller caller = Caller::Here());

  Logger& logger() const { return logger_; }

 private:
  void logf(Level level, std::string_view tmpl, std::span<const std::string_view> args,
            const Caller& caller);
  Logger& logger_;
};

// The message of Sugar's operations, into out.
void FormatMessage(std::string& out, std::string_view tmpl, std::span<const std::string_view> args);

}  // namespace logging
