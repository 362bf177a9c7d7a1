/*
 * Picks the command from the parsed flags: version wins over serve, and neither set runs nothing.
 */
#include <lumaris/command/execute.h>

#include <lumaris/command/serve.h>
#include <lumaris/command/version.h>

namespace command {

void execute(const options& opts) {
  if (opts.Version) {
    printVersion();
  } else if (opts.Serve) {
    serve();
  }
}

}  // namespace command
