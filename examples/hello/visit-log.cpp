#include "visit-log.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

#include <lumaris/io/fd.h>
#include <lumaris/server/logger.h>

namespace hello {
namespace {

// 0, or the errno of the open or write that failed. Opened for each line, so that a log moved
// away by its rotation is written anew.
int appendLine(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const int err = io::WriteAll(fd, line);
  ::close(fd);
  return err;
}

}  // namespace

void VisitLog::Append(std::string line, std::function<void()> done) {
  boost::asio::post(thread_, [this, line = std::move(line), done = std::move(done)] {
    if (const int err = appendLine(path_, line); err != 0) {
      server::logError("visit log %s: %s", {path_, std::generic_category().message(err)});
    }
    done();
  });
}

}  // namespace hello
