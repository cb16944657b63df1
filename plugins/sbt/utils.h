// Utilities of the SBT library: a rename wrapper and the resource-usage
// trace line.

#ifndef PLUGINS_SBT_UTILS_H_
#define PLUGINS_SBT_UTILS_H_

#include <string>

namespace talvenor {
namespace plugins {
namespace sbt {

// rename(2); true on success, else false with errno as rename(2) left it.
bool RenamePath(const std::string& old_path, const std::string& new_path);

// When FLAGS_sbt_dump_memory_usage is set, writes the information trace line
// "Usage: <tag> max_res:<max resident KiB> swaps:<swaps>" for this process;
// otherwise does nothing.
void DumpMemoryUsage(const std::string& tag);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_UTILS_H_
