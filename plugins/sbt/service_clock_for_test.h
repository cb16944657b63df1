// Test helper: the ages of files on a loopback storage service's disk by
// the service's clock, as claims and markers are aged: by their change
// times (ctime), which the file system stamps. Header-only; used by tests,
// never by the library.

#ifndef PLUGINS_SBT_SERVICE_CLOCK_FOR_TEST_H_
#define PLUGINS_SBT_SERVICE_CLOCK_FOR_TEST_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "open_util/base/walltime.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// When the file at `path` on the service's disk last changed, by the clock
// the service's file system keeps, as the service reports it: its change
// time.
inline int64_t ChangedUsecs(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return int64_t{st.st_ctim.tv_sec} * 1000000 + st.st_ctim.tv_nsec / 1000;
}

// Waits until a file the service makes from now on changes more than
// `usecs` after the file at `path` on the service's disk last changed.
inline void WaitUntilOlderThan(const std::string& path, int64_t usecs) {
  const int64_t changed = ChangedUsecs(path);
  // The file system's clock may lag the wall clock by one tick.
  constexpr int64_t kTickUsecs = 50000;
  while (WallTime::NowUsecs() <= changed + usecs + kTickUsecs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Makes the empty file `path` on the service's disk (a claim or marker no
// close holds) and waits until it is older than `usecs`.
inline void MakeOldFile(const std::string& path, int64_t usecs) {
  std::ofstream(path).close();
  WaitUntilOlderThan(path, usecs);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SERVICE_CLOCK_FOR_TEST_H_
