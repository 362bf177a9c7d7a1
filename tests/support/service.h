// The built service running for an end-to-end test: started as a user starts it, in a scratch
// working directory that is also its HOME (so no configuration of the test runner is found), with
// a clean environment, on a free loopback port. For the end-to-end targets only: the binary's
// path comes from their LUMARIS_BINARY.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http-client.h"
#include "tests/support/process.h"

namespace testsupport {

struct ServiceOptions {
  std::string binary = LUMARIS_BINARY;
  std::vector<std::string> args = {"serve"};
  // SERVER_PORT as given; without it a free port.
  std::optional<std::string> port;
  // More variables of the environment, beside PATH, HOME and SERVER_PORT.
  std::map<std::string, std::string> env;
  // When set, sh runs this command first (a ulimit, say), then execs the binary.
  std::string shellFirst;
};

class Service {
 public:
  explicit Service(const ServiceOptions& options = {}) : port_(options.port ? 0 : FreePort()) {
    RunOptions o;
    o.env = CleanEnv(options.env);
    o.env["HOME"] = dir_.Path();
    o.env["SERVER_PORT"] = options.port.value_or(std::to_string(port_));
    o.cwd = dir_.Path();
    if (options.shellFirst.empty()) {
      o.args = options.args;
      process_ = std::make_unique<Process>(options.binary, o);
    } else {
      o.args = {"-c", options.shellFirst + " && exec \"$0\" \"$@\"", options.binary};
      o.args.insert(o.args.end(), options.args.begin(), options.args.end());
      process_ = std::make_unique<Process>("/bin/sh", o);
    }
  }

  // Whether the service on its free port logged its listen line and accepts a connection there,
  // each within ten seconds (the line comes before the listener opens).
  bool WaitReady() {
    constexpr std::chrono::seconds kReady{10};
    return process_->WaitForStderr("server listen on address", kReady) &&
           HttpClient(port_, "127.0.0.1", kReady).Connected();
  }

  // The free port chosen for it (0 when the options named one).
  int Port() const { return port_; }
  // Its working directory and HOME.
  const std::string& Dir() const { return dir_.Path(); }
  Process& Proc() { return *process_; }
  std::string Stderr() { return process_->Stderr(); }

 private:
  int port_;
  TempDir dir_{"lumaris-service"};
  std::unique_ptr<Process> process_;  // ends before its working directory goes
};

}  // namespace testsupport
