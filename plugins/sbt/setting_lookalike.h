// Whether a name that is not a setting of the library looks like one: the
// rule by which a session start picks, out of the host's whole
// environment, the variables that are probably a setting given under a
// wrong name (a misspelling, other case, "-" for "_"), so that it traces
// those and no others.
//
// Pure; callable from any thread.

#ifndef PLUGINS_SBT_SETTING_LOOKALIKE_H_
#define PLUGINS_SBT_SETTING_LOOKALIKE_H_

#include <string>
#include <vector>

namespace talvenor {
namespace plugins {
namespace sbt {

// True when `name`, read in lower case with "-" as "_", starts with "sbt_"
// (the prefix of most settings, which no other software is known to use)
// or lies within a small edit distance of one of `settings` (lower-case
// names with "_"): at most one inserted, deleted or changed character, or
// two neighbours swapped, for a setting of fewer than 8 characters, at
// most two such edits for a longer one. So "sbt_certificate_fle",
// "SBT_NUM_RPC_RETRIES", "VIPS", "mount-path" and "log_levle" look like
// settings, and "PATH", "HOME", "ORACLE_HOME" or "LOGNAME" do not. The
// caller leaves out the names it reads itself: a setting's exact name is
// `true` here too.
bool LooksLikeSettingName(const std::string& name,
                          const std::vector<std::string>& settings);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SETTING_LOOKALIKE_H_
