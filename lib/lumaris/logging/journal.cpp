#include <lumaris/logging/journal.h>

#include <endian.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace logging {
namespace {

// The largest send buffer asked for: it bounds the largest entry one datagram carries. The
// system caps it (net.core.wmem_max) without a privilege this process should not need.
constexpr int kSendBuffer = 8 * 1024 * 1024;

std::size_t levelIndex(Level level) {
  return static_cast<std::size_t>(static_cast<int>(level) - static_cast<int>(Level::kDebug));
}

// The whole of text as a decimal number.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && at == end;
}

// A field in the binary-safe form, which holds any bytes: its name, a line ending, the value's
// size as 64-bit little endian, the value and a line ending.
void appendBinaryField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += '\n';
  const std::uint64_t size = htole64(value.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(value);
  out += '\n';
}

}  // namespace

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  std::string_view text(journalStream);
  const auto colon = text.find(':');
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (colon == std::string_view::npos || !parseDecimal(text.substr(0, colon), device) ||
      !parseDecimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::kDebug: return 7;
    case Level::kInfo: return 6;
    case Level::kWarn: return 4;
    case Level::kError: return 3;
    case Level::kDPanic:
    case Level::kPanic:
    case Level::kFatal: return 2;
  }
  return 3;
}

Journal::Journal(const JournalTarget& target) {
  if (target.socket.empty() || target.socket.size() >= sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, target.socket.data(), target.socket.size());
  addressLength_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.socket.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Connected once, so that a send does not look the path up again (bench/logging: 3.3 to
  // 1.9 µs of CPU a record).
  if (!connect()) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Best effort: a record too large for the buffer the system grants goes to the stream instead.
  (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);

  for (int i = 0; i < kLevelCount; ++i) {
    const auto level = static_cast<Level>(i + static_cast<int>(Level::kDebug));
    std::string& head = heads_[levelIndex(level)];
    head = "PRIORITY=" + std::to_string(JournalPriority(level)) + "\n";
    // The daemon facility, as the service manager's stream gives its entries.
    head += "SYSLOG_FACILITY=3\n";
    if (!target.identifier.empty()) appendBinaryField(head, "SYSLOG_IDENTIFIER", target.identifier);
    head += "MESSAGE\n";
  }
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

bool Journal::connect() {
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), addressLength_) == 0;
}

int Journal::Send(Level level, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The message in the binary-safe form too: a record may hold line endings of its own.
  const std::string& head = heads_[levelIndex(level)];
  const std::uint64_t size = htole64(text.size());
  char end = '\n';
  iovec parts[] = {
      {const_cast<char*>(head.data()), head.size()},
      {const_cast<std::uint64_t*>(&size), sizeof size},
      {const_cast<char*>(text.data()), text.size()},
      {&end, 1},
  };
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = std::size(parts);
  int error = send(message);
  // The socket the journal listened on has gone; one that took its place is reached once more.
  if ((error == ECONNREFUSED || error == ENOTCONN) && connect()) error = send(message);
  return error;
}

int Journal::send(const msghdr& message) {
  for (;;) {
    if (sendmsg(fd_, &message, MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace logging
