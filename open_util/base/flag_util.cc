#include "open_util/base/flag_util.h"

#include "glog/logging.h"
#include "open_util/base/fork_held_mutex.h"

namespace talvenor {

namespace {

// Made while the program or library is loaded, before any thread can read
// a flag.
[[maybe_unused]] const bool made_at_load = (GflagsReadMutex(), true);

}  // namespace

std::mutex& GflagsReadMutex() {
  static std::mutex* const mu = NewForkHeldMutex<&GflagsReadMutex>();
  return *mu;
}

std::string GetStringFlag(const char* name) {
  std::string value;
  bool found;
  {
    std::lock_guard<std::mutex> lock(GflagsReadMutex());
    // GetCommandLineOption copies the value while it holds the registry
    // lock that every setter of gflags takes too.
    found = gflags::GetCommandLineOption(name, &value);
  }
  CHECK(found) << "No flag " << name;
  return value;
}

bool FindFlag(const std::string& name, gflags::CommandLineFlagInfo* info) {
  std::lock_guard<std::mutex> lock(GflagsReadMutex());
  return gflags::GetCommandLineFlagInfo(name.c_str(), info);
}

}  // namespace talvenor
