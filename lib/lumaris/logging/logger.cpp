#include <lumaris/logging/logger.h>

#include <time.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include <lumaris/io/errno-text.h>
#include <lumaris/logging/encode.h>
#include <lumaris/stack/stack.h>

namespace logging {
namespace {

// Placed after the last call of an entry point, it keeps the entry point's frame on the stack
// (no tail call may replace it), so the frames skipped before a captured stack are always the same.
inline void keepFrame() { asm volatile("" ::: "memory"); }

// A thread's buffers grow to the largest record it wrote; one that grew very large is let go.
constexpr std::size_t kKeptCapacity = 256 * 1024;

Buffer& recordBuffer() {
  thread_local Buffer buffer;
  return buffer;
}

std::string& messageBuffer() {
  thread_local std::string buffer;
  return buffer;
}

void trim(std::string& text) {
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
}

// The caller texts of the last statements a thread logged from. A source location's file name
// is a literal of static storage, so its address and the line name the statement.
struct CallerSlot {
  std::string_view file;  // the path, measured once
  unsigned line;
  std::uint8_t size;
  bool plain;  // needs no escapes in a JSON string
  char text[kCallerTextRoom];
};

// The slot of the statement; null for a path so long that the encoders make its text.
const CallerSlot* callerSlot(const char* file, unsigned line) {
  thread_local CallerSlot slots[8];
  CallerSlot& slot = slots[(line ^ (reinterpret_cast<std::uintptr_t>(file) >> 3)) & 7];
  if (slot.file.data() == file && slot.line == line) return &slot;
  const std::string_view path = file;
  std::string_view tail = LastTwoComponents(path);
  if (tail.size() + 12 > kCallerTextRoom) return nullptr;
  std::memcpy(slot.text, tail.data(), tail.size());
  char* at = slot.text + tail.size();
  *at++ = ':';
  at = std::to_chars(at, slot.text + kCallerTextRoom, line).ptr;
  slot.file = path;
  slot.line = line;
  slot.size = static_cast<std::uint8_t>(at - slot.text);
  slot.plain = PlainJSONText({slot.text, slot.size});
  return &slot;
}

// The journal that records go to, when the options name one and its socket connects.
std::unique_ptr<Journal> openJournal(const JournalTarget& target) {
  auto journal = std::make_unique<Journal>(target);
  if (!journal->usable()) journal.reset();
  return journal;
}

std::uint64_t nextZoneKey() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::int64_t SystemClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t CoarseClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

Logger::Logger(Mode mode, Options options)
    : mode_(mode),
      lowest_(mode == Mode::kDevelopment ? Level::kDebug : Level::kInfo),
      stackFrom_(mode == Mode::kDevelopment ? Level::kWarn : Level::kError),
      clock_(options.clock != nullptr ? options.clock : SystemClock),
      countClock_(options.clock != nullptr ? options.clock : CoarseClock),
      zoneKey_(nextZoneKey()),
      output_(options.fd, options.write != nullptr ? options.write : SystemWrite,
              options.onContention, openJournal(options.journal)),
      // The fault report takes the plain system call: a failing write seam shows its report.
      errorOutput_(options.errorFd, ::write),
      sampler_(mode == Mode::kProduction && options.sampling ? std::make_unique<Sampler>()
                                                             : nullptr) {}

[[gnu::always_inline]] inline void Logger::write(Level level, std::string_view message,
                                                 std::span<const Field> fields,
                                                 const Caller& caller) {
  if (!Enabled(level)) return;
  // Sampling comes first: a dropped record costs a coarse clock reading and the count only.
  if (sampler_ != nullptr && !sampler_->Check(level, message, countClock_())) return;
  emit(level, message, false, fields, caller);
}

[[gnu::noinline]] void Logger::Log(Level level, std::string_view message,
                                   std::span<const Field> fields, Caller caller) {
  write(level, message, fields, caller);
  keepFrame();
}

[[gnu::noinline]] void Logger::Debug(std::string_view message, std::initializer_list<Field> fields,
                                     Caller caller) {
  write(Level::kDebug, message, fields, caller);
  keepFrame();
}

[[gnu::noinline]] void Logger::Info(std::string_view message, std::initializer_list<Field> fields,
                                    Caller caller) {
  write(Level::kInfo, message, fields, caller);
  keepFrame();
}

[[gnu::noinline]] void Logger::Warn(std::string_view message, std::initializer_list<Field> fields,
                                    Caller caller) {
  write(Level::kWarn, message, fields, caller);
  keepFrame();
}

[[gnu::noinline]] void Logger::Error(std::string_view message, std::initializer_list<Field> fields,
                                     Caller caller) {
  write(Level::kError, message, fields, caller);
  keepFrame();
}

[[gnu::noinline]] void Checked::Write(std::initializer_list<Field> fields, Caller caller) {
  if (logger_ == nullptr) return;
  Logger* logger = std::exchange(logger_, nullptr);
  logger->emit(level_, message_->text(), message_->plain(), fields, caller);
  keepFrame();
}

[[gnu::noinline]] void Logger::emit(Level level, std::string_view message, bool plainMessage,
                                    std::span<const Field> fields, const Caller& caller) {
  std::int64_t now = clock_();

  // The entry is made whole once its caller is known: no part of it is written twice.
  std::string_view path;
  unsigned line = 0;
  std::string_view callerText;
  bool plainCaller = false;
  std::string stackText;
  const char* file = caller.file;
  if (file != nullptr && *file != '\0' && caller.line != 0) {
    line = caller.line;
    if (const CallerSlot* slot = callerSlot(file, line)) {
      path = slot->file;
      callerText = {slot->text, slot->size};
      plainCaller = slot->plain;
    } else {
      path = file;
    }
    if (level >= stackFrom_) stackText = stack::Current(kEntryFrames);
  } else {
    reportOwnFault(now, " caller not found, record written without caller and stack", {});
  }
  const Entry entry{
      level, now, message, path, line, fields, stackText, callerText, plainCaller, plainMessage};

  Buffer& buffer = recordBuffer();
  buffer.Clear();
  if (mode_ == Mode::kDevelopment) {
    EncodeConsole(buffer, entry, zoneKey_);
  } else {
    EncodeJSON(buffer, entry);
  }
  if (int error = output_.Write(buffer.View(), level))
    reportOwnFault(now, " write error: ", io::ErrnoText(error));
  buffer.Shrink(kKeptCapacity);
}

void Logger::reportOwnFault(std::int64_t time, std::string_view text, std::string_view detail) {
  // Rare, so it may allocate; the time is in UTC, as the fault is the logger's, not the record's.
  Buffer line;
  AppendUTCTime(line, time);
  line.Append(text);
  line.Append(detail);
  line.Push('\n');
  // Nothing is left to report a failure of this output to.
  (void)errorOutput_.Write(line.View());
}

namespace {

// A "%s" or "%%" mark at tmpl[i]?
bool mark(std::string_view tmpl, std::size_t i, char kind) {
  return tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == kind;
}

}  // namespace

void FormatMessage(std::string& out, std::string_view tmpl,
                   std::span<const std::string_view> args) {
  out.clear();
  if (args.empty()) {
    out.append(tmpl);
    return;
  }
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t percent = tmpl.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, percent - i));
    if (mark(tmpl, percent, 's') && next < args.size()) {
      out.append(args[next++]);
      i = percent + 2;
    } else if (mark(tmpl, percent, '%')) {
      out += '%';
      i = percent + 2;
    } else {
      out += '%';
      i = percent + 1;
    }
  }
  for (; next < args.size(); ++next) {
    out += ' ';
    out.append(args[next]);
  }
}

[[gnu::always_inline]] inline void Sugar::logf(Level level, std::string_view tmpl,
                                               std::span<const std::string_view> args,
                                               const Caller& caller) {
  if (!logger_.Enabled(level)) return;
  std::string& message = messageBuffer();
  FormatMessage(message, tmpl, args);
  logger_.write(level, message, {}, caller);
  trim(message);
}

[[gnu::noinline]] void Sugar::Infof(std::string_view tmpl, std::span<const std::string_view> args,
                                    Caller caller) {
  logf(Level::kInfo, tmpl, args, caller);
  keepFrame();
}

[[gnu::noinline]] void Sugar::Errorf(std::string_view tmpl, std::span<const std::string_view> args,
                                     Caller caller) {
  logf(Level::kError, tmpl, args, caller);
  keepFrame();
}

}  // namespace logging
