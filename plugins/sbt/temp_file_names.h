// The temporary names under which backup pieces are written, and the
// names of their claims, which have the same form. Each function is pure
// but for GetTempFileName's clock; all may be called from any thread.

#ifndef PLUGINS_SBT_TEMP_FILE_NAMES_H_
#define PLUGINS_SBT_TEMP_FILE_NAMES_H_

#include <string>

namespace talvenor {
namespace plugins {
namespace sbt {

// `name` + "." + the wall-clock time in microseconds right-aligned in 16
// characters + ".tmp" (format "%s.%16ld.tmp"); the suffix is 21 characters.
// The time is raised past the last one this process gave, so that no two
// calls of a process, whatever their threads, get the same name; two
// processes may still meet in one microsecond, which the exclusive create
// of the name tells (the second one finds the name taken).
std::string GetTempFileName(const std::string& name);

// `name` + ".0000000000000000.tmp": the name a close claims, with an
// exclusive create, while it gives a finished file the name `name`. It has
// the temporary form (IsTempFileName; GetFileName gives `name` back), so
// it is never a piece's name, and no time GetTempFileName gives has it.
std::string GetClaimFileName(const std::string& name);

// `temp_name` without its last 21 characters, i.e. the name given to
// GetTempFileName; "" for a name of fewer than 22 characters.
std::string GetFileName(const std::string& temp_name);

// Whether the last component of `path` (the part after its last "/") has
// the form GetTempFileName gives: a name of at least one character, ".",
// a decimal number right-aligned in 16 characters (blanks, then at least
// one digit), ".tmp". Such names are reserved for files still being
// written.
bool IsTempFileName(const std::string& path);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TEMP_FILE_NAMES_H_
