/*
 * Wraps rename(2) as a boolean result, and turns getrusage(2) for this process into one
 * information trace line that is written only when its flag is set.
 */
#include "plugins/sbt/utils.h"

#include <stdio.h>
#include <sys/resource.h>

#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_log.h"

namespace talvenor {
namespace plugins {
namespace sbt {

bool RenamePath(const std::string& old_path, const std::string& new_path) {
  return rename(old_path.c_str(), new_path.c_str()) == 0;
}

void DumpMemoryUsage(const std::string& tag) {
  if (!FLAGS_sbt_dump_memory_usage) return;
  struct rusage usage;
  // If getrusage fails, no line is written.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return;
  SBT_TRACE_INFO("Usage: %s max_res:%ld swaps:%ld", tag.c_str(),
                 usage.ru_maxrss, usage.ru_nswap);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
