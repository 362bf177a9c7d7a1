// The visit log: one line per greeting, appended to a file on a thread of its own, since a write
// may block (a slow disk, a pipe nobody reads yet) and a worker thread must never block.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string>

namespace hello {

class VisitLog {
 public:
  explicit VisitLog(std::string path) : path_(std::move(path)) {}

  // Appends line to the file on the log's thread, then calls done, also when the append failed
  // (which is logged).
  void Append(std::string line, std::function<void()> done);

 private:
  std::string path_;
  boost::asio::thread_pool thread_{1};
};

}  // namespace hello
