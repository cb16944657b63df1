#include "open_util/base/flag_util.h"

#include "gflags/gflags.h"
#include "glog/logging.h"

namespace talvenor {

std::string GetStringFlag(const char* name) {
  std::string value;
  // GetCommandLineOption copies the value while it holds the registry lock
  // that every setter of gflags takes too.
  CHECK(gflags::GetCommandLineOption(name, &value)) << "No flag " << name;
  return value;
}

}  // namespace talvenor
