#include "open_util/base/flag_util.h"

#include <pthread.h>

#include "glog/logging.h"

namespace talvenor {

namespace {

void LockForFork() { GflagsReadMutex().lock(); }

// A plain mutex has no owner to check: the forking thread, the only one in
// the child, lets it go there too.
void UnlockAfterFork() { GflagsReadMutex().unlock(); }

// Made while the program or library is loaded, before any thread can read
// a flag: a fork in the middle of the first use would leave the child
// waiting for the initialisation for ever.
[[maybe_unused]] const bool made_at_load = (GflagsReadMutex(), true);

}  // namespace

std::mutex& GflagsReadMutex() {
  // Leaked on purpose: flags may still be read while static destructors
  // run.
  static std::mutex* const mu = [] {
    auto* made = new std::mutex;
    pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);
    return made;
  }();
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
