// The README's command blocks as tests run them. The build takes each named
// block out of README.md into README_COMMANDS_DIR/<name>.sh (a definition
// of the test's target), so a test runs what a reader copies.
#ifndef PLUGINS_SBT_README_BLOCK_FOR_TEST_H_
#define PLUGINS_SBT_README_BLOCK_FOR_TEST_H_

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

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_README_BLOCK_FOR_TEST_H_
