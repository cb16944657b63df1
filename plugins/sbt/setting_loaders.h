// The loaders that set the process's flags from the environment and from
// the SBT parameter string at session start and put them back at session
// end, and the redaction of the parameter string for trace lines and
// error texts.
//
// The loaders reach only the flags the host may set (IsHostSettableGflag in
// plugins/sbt/flags.h: the allow list of this library's settings, with the
// logging library's "log_dir" and "minloglevel"). The name a source gives
// is resolved by gflags (which finds "-" as "_") and the check is made on
// the flag's own name. A registered flag off the list, in any spelling, is
// skipped as a name gflags does not know is, and writes the one
// information trace line "Ignoring gflag <name>: not a setting of the SBT
// library"; a name holding a NUL reads exactly as an unknown name. Given a
// list, the environment and parameter loaders append these "Ignoring"
// lines' messages to it instead of writing them, so that a session start
// can write them once its trace is in its final place. Numeric
// flags carry gflags validators with their ranges (plugins/sbt/flags.cc and
// the lower layers), so a value out of range is refused like a malformed
// one. Their results are error texts: empty on success, else the complete
// message of the first failure, at which processing stops; settings
// applied before it stay applied. They never log a failure themselves. All three take
// GflagsWriteMutex() for their whole run, so concurrent session starts and
// ends apply their settings one after another. A value is reported as set
// only when gflags really holds it; a secret flag's value (IsSecretGflag,
// decided on the resolved name) never appears in a trace line or a
// returned text, nor does the value of a name that is no setting (which
// may be a misspelled secret's).

#ifndef PLUGINS_SBT_SETTING_LOADERS_H_
#define PLUGINS_SBT_SETTING_LOADERS_H_

#include <string>
#include <vector>

namespace talvenor {
namespace plugins {
namespace sbt {

// Checks `value` against a gflags type name ("bool", "int32", "int64",
// "uint32", "uint64", "double", "string"). Empty when acceptable, else one
// of "Null pointer for gflag value.", "Empty string for gflag type <type>",
// "Invalid gflag value of type <type>", "Out of range of the gflag type
// <type>", "Unknown gflag type <type>". Numbers take an automatic base (0x
// hexadecimal, 0 octal), leading white space and a sign; unsigned types read
// a minus sign as strtoull does.
std::string ValidateGflagValue(const std::string& type, const char* value);

// Sets flags from the environment, in this order (so later ones win):
//  1. `log_level`, when it holds a valid int32 (so the trace level applies
//     to the lines below; an invalid value is reported by step 3);
//  2. the pairs `gflag-name`/`gflag-value`, then `gflag_name`/`gflag_value`:
//     a name without its value fails with "The <name var> is set to <value>
//     while <value var> is not set"; a flag name gflags does not know is
//     skipped;
//  3. every flag the host may set whose name is an environment variable,
//     in gflags' order (defining file, then name); a value that does not
//     validate fails with "Parsing gflag <name>=<value> from env getting
//     error: <validation text>". A variable named like a flag off the
//     allow list writes the "Ignoring gflag" line.
// Before step 2, every other variable that looks like a setting
// (LooksLikeSettingName in plugins/sbt/setting_lookalike.h: a name that
// starts with "sbt_" in any case, or a near miss of a setting's name) and
// is not one the library reads (SBT_CONFIG, the pairs' names) writes the
// information trace line "Ignoring environment variable <name>=<redacted>:
// not a setting of the SBT library", its value never shown.
// Each flag set writes the information trace line "Setting gflag
// <name>=<value>". A value that gflags refuses or reads otherwise than the
// validation does fails with the refusal of the value (below) and leaves
// the flag as it was.
std::string LoadGflagsFromEnv(std::vector<std::string>* ignored = nullptr);

// Sets flags from the SBT parameter string: comma-separated items
// "<flag>=<value>", cut at the first "=" (the value is everything after it,
// "=" included; blanks around names, values and commas, and empty items,
// are ignored), or two consecutive items "gflag-name=<flag>",
// "gflag-value=<value>" (or gflag_name/gflag_value; these keys in any case,
// both items in the same spelling). Flags the host may not set, and unknown
// names, are skipped. Failures: "The format of the parm <item> is invalid"
// (an item without "=" or with an empty side; "<item>" is "at position
// <n>", counting the non-empty items from 1, when the string names a
// secret flag anywhere, in any case, or when RedactSbtParms would hide
// part of the item read on its own), "The gflag-value is missing for the
// gflag <flag>", "No gflag-value follows gflag-name for the gflag <flag>"
// (and the gflag_ forms), the refusal of a value, and kBracketedParmsText
// for a string whose first item starts with "(" (the items bracketed as
// "(a=b, c=d)"; brackets inside a value, as in "ENV=(a=b, c=d)", are no
// matter of the parser's).
//
// The refusal of a value: for a number outside the range of a flag that
// has one (GflagValueRange, flags.h), "<flag>=<value> is out of range <low>
// to <high>", which puts what to mend first; for any other value "Invalid
// value <value> for the gflag <flag>".
std::string ParseSbtParms(const std::string& sbt_parms,
                          std::vector<std::string>* ignored = nullptr);

// The refusal of a parameter string whose items are bracketed.
inline constexpr char kBracketedParmsText[] =
    "The parameter text is enclosed in brackets: give its items without "
    "them, as name=value separated by commas";

// Checks the SBT parameter string as ParseSbtParms reads it, for a program
// that hands the same string to its sessions and wants to refuse it before
// any starts: "" when every item sets a flag the host may set to a value
// that its type and range accept, else the first failure in one line,
// ParseSbtParms' texts or "<name> is not a setting of the SBT library" for
// a name ParseSbtParms would skip (an unknown one, a misspelling, a flag
// off the allow list), named as given, or "at position <n>" when the string
// names a secret flag. Like ParseSbtParms' texts, it is not escaped.
// No flag is left changed: the values are set under GflagsWriteMutex() to
// run the flags' own checks, and every flag of the process is restored
// before the lock is released. Threads that read flags without the lock
// meanwhile may see the values being checked, so call it while no session
// runs. A refused name writes the "Ignoring gflag" trace line, as the
// parser does.
std::string CheckSbtParms(const std::string& sbt_parms);

// The value the parameter string gives the flag `name` (as named there,
// directly or by a gflag-name / gflag-value pair), read as ParseSbtParms
// reads the items but without setting anything and past an entry it would
// refuse: the last such value, or an empty text when none gives one. For a
// session whose parameter text is refused, to find what it names anyway.
std::string SbtParmsValue(const std::string& sbt_parms,
                          const std::string& name);

// `sbt_parms` as a trace line or an error text may show it. Only the value
// of a setting the host may set that holds no secret shows, directly
// ("name=value", the name as gflags resolves it) or as a gflag-name /
// gflag-value pair; so do the names, a pair's name item (whose value names
// a flag) and an item without "=" that is a flag's name or a pair's key.
// Every other value, from after its "=" to the end of its item, is
// replaced by kRedactedGflagValue: that of an unknown or misspelled name,
// of a name in other case, of a flag off the allow list, of a pair of such
// a flag, of a gflag-value item with no gflag-name item before it; an item
// without "=" is replaced whole. When an entry sets a secret flag
// (IsSecretGflag, on the name as gflags resolves it, in either spelling
// and in any case), its value and everything after it are replaced (a
// comma inside such a value would otherwise leak its tail as further
// items). The items are read and paired exactly as ParseSbtParms reads
// them, blank items between a pair's two items included; past a malformed
// item the reading goes on, so a value that the parser never reaches is
// hidden as well. When the item after a gflag-name item is not its
// gflag-value item, it is hidden whole (it may be the bare value) unless
// the pair names a setting whose value shows or the item, read on its own,
// holds nothing to hide; it is then read again as an entry of its own.
std::string RedactSbtParms(const std::string& sbt_parms);

// Sets every registered flag of the process whose value differs from its
// default back to the default: the library's, the logging library's and the
// host program's flags alike. Only values change; a descriptor held in
// FLAGS_sbt_trace_file_fd is not closed.
void ResetGflagsToDefault();

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SETTING_LOADERS_H_
