// The hello service: the whole daemon (command line, configuration, logger, readiness, the seven
// stages, /profiler) with a stage, a route and background work of its own.
#include <lumaris/command/command.h>
#include <lumaris/server/serve.h>
#include <lumaris/utils/setup.h>

#include "hello.h"

int main(int argc, char** argv) {
  utils::Setup();
  server::Extend(hello::Service());
  command::Do(argc, argv);
  return 0;
}
