#include "src/server/serve.h"

namespace server {

// Filled in with the service run; until then `serve` returns at once.
void Serve() {}

}  // namespace server
