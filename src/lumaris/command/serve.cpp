#include <lumaris/command/serve.h>

#include <lumaris/server/serve.h>
#include <lumaris/utils/exit.h>

namespace command {

// Serve returns only after its listener has failed or could not be opened: a supervisor must
// read that as a failure, not as a clean end.
void serve() {
  server::Serve();
  utils::Exit(1);
}

}  // namespace command
