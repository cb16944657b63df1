// sbt_cleanup: lists and removes what failed closes, removals and killed
// hosts left in the views of the SBT library; cleanup_command.h does the
// work.

#include <stdio.h>

#include <string>
#include <vector>

#include "plugins/sbt/tools/cleanup_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status =
      talvenor::plugins::sbt::RunCleanupCommand(args, stdout, stderr);
  fflush(stdout);
  return status;
}
