#include "plugins/sbt/temp_file_names.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Length of the suffix GetTempFileName adds: ".", 16 characters, ".tmp".
constexpr size_t kTempSuffixLength = 21;

}  // namespace

std::string GetTempFileName(const std::string& name) {
  // Sessions in threads of one host open files in the same microsecond: a
  // shared name would let two of them write into one file.
  static std::atomic<int64_t> last_usecs{0};
  const int64_t now = WallTime::NowUsecs();
  int64_t last = last_usecs.load();
  int64_t usecs = 0;
  do {
    usecs = std::max(now, last + 1);
  } while (!last_usecs.compare_exchange_weak(last, usecs));
  return StringPrintf("%s.%16ld.tmp", name.c_str(), static_cast<long>(usecs));
}

std::string GetClaimFileName(const std::string& name) {
  return name + ".0000000000000000.tmp";
}

std::string GetFileName(const std::string& temp_name) {
  if (temp_name.size() <= kTempSuffixLength) return "";
  return temp_name.substr(0, temp_name.size() - kTempSuffixLength);
}

bool IsTempFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (path.size() - start <= kTempSuffixLength) return false;
  const size_t dot = path.size() - kTempSuffixLength;
  if (path[dot] != '.' || path.compare(path.size() - 4, 4, ".tmp") != 0) {
    return false;
  }
  bool digits = false;
  for (size_t i = dot + 1; i < path.size() - 4; ++i) {
    if (path[i] >= '0' && path[i] <= '9') {
      digits = true;
    } else if (path[i] != ' ' || digits) {
      return false;
    }
  }
  return digits;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
