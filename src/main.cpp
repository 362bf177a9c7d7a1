// Entry point: the start-up order. The colour decision was taken before main ran.
#include "src/command/command.h"
#include "src/utils/setup.h"

int main(int argc, char** argv) {
  utils::Setup();
  command::Do(argc, argv);
  return 0;
}
