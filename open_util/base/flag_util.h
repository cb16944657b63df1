// Reading string flags that other threads may change while the process runs.
//
// gflags assigns a new value to a string flag when it is set, under its own
// registry lock. Copying FLAGS_<name> directly while another thread sets the
// flag through gflags (SetCommandLineOption and its kin) may copy a
// half-written value or memory the assignment has just freed. GetStringFlag
// copies the value under that lock.
// A plain assignment to FLAGS_<name> takes no lock and is not covered: code
// that changes a flag while others may read it goes through gflags.

#ifndef OPEN_UTIL_BASE_FLAG_UTIL_H_
#define OPEN_UTIL_BASE_FLAG_UTIL_H_

#include <string>

namespace talvenor {

// The current value of the registered string flag `name` (without the
// "FLAGS_" prefix). A name that no flag has is a programming error: fatal.
std::string GetStringFlag(const char* name);

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_FLAG_UTIL_H_
