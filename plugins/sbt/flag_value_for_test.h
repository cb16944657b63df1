// Test helper: a flag's current value as gflags prints it. Header-only;
// used by tests, never by the library.

#ifndef PLUGINS_SBT_FLAG_VALUE_FOR_TEST_H_
#define PLUGINS_SBT_FLAG_VALUE_FOR_TEST_H_

#include <string>

#include "gflags/gflags.h"
#include "glog/logging.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The value of the registered flag `name`; a name gflags does not know
// ends the test binary.
inline std::string FlagValue(const char* name) {
  std::string value;
  CHECK(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_FLAG_VALUE_FOR_TEST_H_
