// The diagnostics thread: the making of a named profile (every thread's stack taken by signals,
// debug information read to name the frames) would hold up the worker that serves the request,
// and with it every other connection of that worker. It runs here instead, one job at a time,
// while the request awaits it and its worker goes on serving.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace server {

// Runs work on the diagnostics thread (started on first use) and resumes the caller on its own
// executor once it is done; an exception of work is thrown here.
boost::asio::awaitable<void> OffWorker(std::function<void()> work);

}  // namespace server
