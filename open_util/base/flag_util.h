// Reading flags that other threads may change while the process runs.
//
// gflags assigns a new value to a string flag when it is set, under its own
// registry lock. Copying FLAGS_<name> directly while another thread sets the
// flag through gflags (SetCommandLineOption and its kin) may copy a
// half-written value or memory the assignment has just freed. GetStringFlag
// copies the value under that lock.
// A plain assignment to FLAGS_<name> takes no lock and is not covered: code
// that changes a flag while others may read it goes through gflags.
//
// Fork. gflags' registry lock is its own; a child made by fork() inherits
// it as the parent's threads left it, held for good when one of them was
// inside gflags at the fork. So that a child can always use gflags, no
// thread of this code base is inside gflags at a fork: the readings here
// (GetStringFlag, FindFlag) hold GflagsReadMutex() around their gflags
// call, and fork() holds that lock from before the fork to after it in both
// processes; code that sets flags through gflags does so under a lock that
// fork() holds likewise (GflagsWriteMutex() of plugins/sbt/flags.h). Host
// threads that call gflags themselves are the host's to keep out of a
// fork.

#ifndef OPEN_UTIL_BASE_FLAG_UTIL_H_
#define OPEN_UTIL_BASE_FLAG_UTIL_H_

#include <mutex>
#include <string>

#include "gflags/gflags.h"

namespace talvenor {

// The current value of the registered string flag `name` (without the
// "FLAGS_" prefix). A name that no flag has is a programming error: fatal.
std::string GetStringFlag(const char* name);

// Whether a registered flag answers to `name` as gflags resolves it ("-"
// finds "_"); fills *info (its own name, type, values) when one does.
bool FindFlag(const std::string& name, gflags::CommandLineFlagInfo* info);

// The lock the readings above hold around their gflags call; never held
// while anything else runs. Made when the program (or the library that
// holds this unit) is loaded, never destroyed. The forking thread holds it
// across fork() and lets it go in both processes. A lock that may be held
// while a reading runs must be taken by a fork before this one: its fork
// handlers are registered after a call of this function (prepare handlers
// run in the reverse order of registration).
std::mutex& GflagsReadMutex();

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_FLAG_UTIL_H_
