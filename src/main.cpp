// Entry point: the start-up order. The colour decision was taken before main ran.
#include <lumaris/command/command.h>
#include <lumaris/utils/setup.h>

int main(int argc, char** argv) {
  utils::Setup();
  command::Do(argc, argv);
  return 0;
}
