// The README's command blocks as tests run them. The build takes each named
// block out of README.md into README_COMMANDS_DIR/<name>.sh (a definition
// of the test's target), so a test runs what a reader copies.
#ifndef PLUGINS_SBT_README_BLOCK_FOR_TEST_H_
#define PLUGINS_SBT_README_BLOCK_FOR_TEST_H_

#include <cstdio>
#include <string>

#include "plugins/sbt/temp_dir_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The text of the README's command block `name`; "" when the build wrote
// none.
inline std::string ReadmeBlock(const std::string& name) {
  return Contents(std::string(README_COMMANDS_DIR) + "/" + name + ".sh");
}

// `text` with every `from` replaced by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from,
                              const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs `command` with /bin/sh and returns what it printed on its standard
// output; *status gets its exit status as pclose() gives it (-1 when it
// could not be started).
inline std::string RunCommand(const std::string& command, int* status) {
  std::string printed;
  FILE* const pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return printed;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    printed.append(buffer, n);
  }
  *status = pclose(pipe);
  return printed;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_README_BLOCK_FOR_TEST_H_
