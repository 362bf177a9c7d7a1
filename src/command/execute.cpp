/*
 * Runs at most one command: version wins over serve, neither does nothing.
 */
#include "src/command/execute.h"

#include "src/command/serve.h"
#include "src/command/version.h"

namespace command {

void execute(const options& opts) {
  if (opts.Version) {
    printVersion();
  } else if (opts.Serve) {
    serve();
  }
}

}  // namespace command
