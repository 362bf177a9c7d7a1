// Records as entries of the system journal: when a service manager has made standard error the
// journal's stream, each record is sent by the journal's native protocol as one entry at its
// level's priority, so that a record of many lines stays one entry and errors can be told apart.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include <lumaris/logging/field.h>

namespace logging {

// The socket on which the journal takes native entries.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// Whether the file open on fd is the journal's stream that journalStream names: the value of
// JOURNAL_STREAM, "DEVICE:INODE" in decimal, as the service manager sets it. False for a null,
// malformed or other file's value.
bool IsJournalStream(int fd, const char* journalStream);

// The syslog priority of a level: debug 7, info 6, warn 4, error 3, the panic and fatal levels 2.
int JournalPriority(Level level);

// Where a logger sends its records as entries; an empty socket path sends none.
struct JournalTarget {
  std::string_view socket;
  // SYSLOG_IDENTIFIER of every entry, the program's name as the stream would give it.
  std::string_view identifier;
};

class Journal {
 public:
  // Opens the datagram socket of the entries and connects it to the journal's; usable() is
  // false when that fails (no journal there) or the path does not fit a socket address.
  explicit Journal(const JournalTarget& target);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool usable() const { return fd_ >= 0; }
  // Sends text, one record with or without its line ending, as one entry whose MESSAGE is the
  // text without that line ending, in one datagram. 0, or the errno of the send (ECONNREFUSED
  // when the journal has gone, EMSGSIZE for a record larger than a datagram may be).
  int Send(Level level, std::string_view text);

 private:
  bool connect();
  int send(const msghdr& message);

  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  // Per level, the fields before the message's length: "PRIORITY=6\n...MESSAGE\n".
  std::string heads_[kLevelCount];
};

}  // namespace logging
