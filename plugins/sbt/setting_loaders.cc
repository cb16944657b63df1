#include "plugins/sbt/setting_loaders.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "boost/algorithm/string/trim.hpp"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "open_util/base/flag_util.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/setting_lookalike.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// An "Ignoring" line of the loaders, message `message` (outside text in it
// escaped): traced now when `ignored` is null, else kept there for the
// caller to trace.
void NoteIgnored(std::string message, std::vector<std::string>* ignored) {
  if (ignored != nullptr) {
    ignored->push_back(std::move(message));
    return;
  }
  SBT_TRACE_INFO("%s", OwnText(message));
}

// The one trace line of a setting that is ignored, so that a host sees why
// it had no effect: a flag off the allow list, or a name that is no flag at
// all (a misspelling would otherwise leave the default in force without a
// word). `shown` is the name as the line may show it.
void TraceIgnoredGflag(const std::string& shown,
                       std::vector<std::string>* ignored) {
  // Escaped whole here: a name may hold a NUL, where a "%s" argument would
  // end.
  NoteIgnored("Ignoring gflag " + EscapeControlCharacters(shown) +
                  ": not a setting of the SBT library",
              ignored);
}

// True when the host may set the flag `info` describes. A flag off the
// allow list is ignored like an unknown name, with the line above.
// `info.name` is the flag's own name (a registered one), never the text
// outside input gave.
bool HostMaySet(const gflags::CommandLineFlagInfo& info,
                std::vector<std::string>* ignored) {
  if (IsHostSettableGflag(info)) return true;
  TraceIgnoredGflag(info.name, ignored);
  return false;
}

// The loaders' lookup of a flag by the name outside input gives. gflags
// resolves the spelling ("-" finds "_"); the allow list is checked on the
// name it resolved to, so every spelling of a flag gets the same answer. A
// name holding a NUL would be cut short by gflags: refused like an unknown
// name. False for a name gflags does not know and for every flag the host
// may not set; either notes the "Ignoring gflag" line (NoteIgnored), an
// unknown name as `label` shows it.
bool FindSettableGflag(const std::string& name, const std::string& label,
                       gflags::CommandLineFlagInfo* info,
                       std::vector<std::string>* ignored) {
  if (name.find('\0') != std::string::npos ||
      !FindFlag(name, info)) {
    TraceIgnoredGflag(label, ignored);
    return false;
  }
  return HostMaySet(*info, ignored);
}

// The variables the library reads from the environment besides those
// named like a flag.
constexpr const char* kOwnVariables[] = {"SBT_CONFIG", "gflag-name",
                                         "gflag-value", "gflag_name",
                                         "gflag_value"};

// Notes the line "Ignoring environment variable <name>=<redacted>: not a
// setting of the SBT library" (NoteIgnored) for each variable of the
// environment that looks like a setting (LooksLikeSettingName) and that
// the library does not read: a setting given there under a wrong name
// would otherwise leave its default in force without a word. A variable
// named exactly like a flag is the flag loop's (set, or the "Ignoring
// gflag" line). The value may be anything, a secret's among them: it is
// never shown. A name that gflags finds only by reading "-" as "_" is
// noted: the environment is looked up by each flag's own name. The caller
// holds GflagsWriteMutex().
void NoteLookalikeVariables(std::vector<std::string>* ignored) {
  // A host that emptied its environment with clearenv() leaves no table.
  if (environ == nullptr ||
      (ignored == nullptr && !SbtTraceEnabled(kSbtInfo))) {
    return;
  }
  const std::vector<std::string> settings = HostSettableGflagNames();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* const eq = strchr(*entry, '=');
    if (eq == nullptr) continue;
    const std::string name(*entry, eq - *entry);
    gflags::CommandLineFlagInfo info;
    if (std::find(std::begin(kOwnVariables), std::end(kOwnVariables), name) !=
            std::end(kOwnVariables) ||
        (FindFlag(name, &info) && info.name == name) ||
        !LooksLikeSettingName(name, settings)) {
      continue;
    }
    NoteIgnored("Ignoring environment variable " +
                    EscapeControlCharacters(name) + "=" + kRedactedGflagValue +
                    ": not a setting of the SBT library",
                ignored);
  }
}

// The readers below share one view of what a text means for each type, so
// validation and the check after setting a flag agree.

bool ParseBool(const char* text, bool* out) {
  static constexpr const char* kTrue[] = {"1", "t", "true", "y", "yes"};
  static constexpr const char* kFalse[] = {"0", "f", "false", "n", "no"};
  for (const char* word : kTrue) {
    if (strcasecmp(text, word) == 0) {
      *out = true;
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (strcasecmp(text, word) == 0) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Automatic base; the whole text must be a number in range.
bool ParseSigned(const char* text, long* out) {
  return ToInteger<long>(text, out, 0);
}

bool ParseUnsigned(const char* text, unsigned long* out) {
  return ToInteger<unsigned long>(text, out, 0);
}

bool ParseDouble(const char* text, double* out) {
  errno = 0;
  char* end = nullptr;
  *out = strtod(text, &end);
  return errno == 0 && end != text && *end == '\0';
}

bool IsSignedType(const std::string& type) {
  return type == "int32" || type == "int64";
}

bool IsUnsignedType(const std::string& type) {
  return type == "uint32" || type == "uint64";
}

// True when `held` (gflags' text of a flag's value) denotes the value that
// validation reads from `wanted`.
bool SameGflagValue(const std::string& type, const std::string& wanted,
                    const std::string& held) {
  if (type == "bool") {
    bool a, b;
    return ParseBool(wanted.c_str(), &a) && ParseBool(held.c_str(), &b) &&
           a == b;
  }
  if (IsSignedType(type)) {
    long a, b;
    return ParseSigned(wanted.c_str(), &a) && ParseSigned(held.c_str(), &b) &&
           a == b;
  }
  if (IsUnsignedType(type)) {
    unsigned long a, b;
    return ParseUnsigned(wanted.c_str(), &a) &&
           ParseUnsigned(held.c_str(), &b) && a == b;
  }
  if (type == "double") {
    double a, b;
    return ParseDouble(wanted.c_str(), &a) && ParseDouble(held.c_str(), &b) &&
           (a == b || (std::isnan(a) && std::isnan(b)));
  }
  return wanted == held;
}

// The refusal of `value` for flag `name`: a number outside the flag's range
// (GflagValueRange) names the setting, the value and the range, first, so
// that a host's text cut to its length keeps them; any other refused value
// is "Invalid value".
std::string InvalidValueText(const std::string& name,
                             const std::string& value) {
  int64_t low = 0;
  int64_t high = 0;
  long number = 0;
  if (GflagValueRange(name, &low, &high) &&
      ParseSigned(value.c_str(), &number) && (number < low || number > high)) {
    return StringPrintf("%s=%s is out of range %" PRId64 " to %" PRId64,
                        name.c_str(), GflagValueForLog(name, value).c_str(),
                        low, high);
  }
  return "Invalid value " + GflagValueForLog(name, value) + " for the gflag " +
         name;
}

// Sets flag `name` of `type` to `value` through gflags and checks that it
// took: gflags' own parser refuses some texts that validation accepts (a
// sign on an unsigned flag) and reads others differently (a leading 0 as
// decimal), and a validator of the flag may refuse it. A flag that did not
// take keeps its previous value. Returns "" or the "Invalid value" text.
// The caller holds GflagsWriteMutex(); `name` is the flag's own name, found
// by FindSettableGflag.
std::string SetGflagChecked(const std::string& name, const std::string& type,
                            const std::string& value) {
  std::string previous;
  if (!gflags::GetCommandLineOption(name.c_str(), &previous) ||
      gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
    return InvalidValueText(name, value);
  }
  std::string held;
  if (gflags::GetCommandLineOption(name.c_str(), &held) &&
      SameGflagValue(type, value, held)) {
    return "";
  }
  gflags::SetCommandLineOption(name.c_str(), previous.c_str());
  return InvalidValueText(name, value);
}

// Sets a flag taken from the environment, with its trace line.
std::string SetGflagFromEnv(const std::string& name, const std::string& type,
                            const std::string& value) {
  SBT_TRACE_INFO("Setting gflag %s=%s", name.c_str(),
                 GflagValueForLog(name, value).c_str());
  return SetGflagChecked(name, type, value);
}

// An item of the parameter string cut at its first "=": the name before it
// and the value after it, both trimmed. False when there is no "=" or
// either side is empty.
bool SplitParm(const std::string& item, std::string* name,
               std::string* value) {
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return false;
  *name = boost::algorithm::trim_copy(item.substr(0, eq));
  *value = boost::algorithm::trim_copy(item.substr(eq + 1));
  return !name->empty() && !value->empty();
}

// True when `name`, as gflags resolves it, is a secret flag. A name cut at
// a NUL counts as what gflags would find; a secret flag that this process
// does not register counts too, in either spelling. Case does not matter:
// gflags sets nothing for a secret's name in capitals, but the value a
// host wrote after it is the secret all the same.
bool ParmNamesSecret(const std::string& name) {
  std::string resolved = name.substr(0, name.find('\0'));
  gflags::CommandLineFlagInfo info;
  if (FindFlag(resolved, &info)) {
    resolved = info.name;
  } else {
    std::replace(resolved.begin(), resolved.end(), '-', '_');
  }
  std::transform(resolved.begin(), resolved.end(), resolved.begin(),
                 [](unsigned char ch) {
                   return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch;
                 });
  return IsSecretGflag(resolved);
}

// The two spellings of the name/value pair.
struct GflagPairKeys {
  const char* name_key;
  const char* value_key;
};
constexpr GflagPairKeys kGflagPairs[] = {{"gflag-name", "gflag-value"},
                                         {"gflag_name", "gflag_value"}};

// The pair whose name key `key` is (in any case), or null.
const GflagPairKeys* PairOfNameKey(const std::string& key) {
  for (const GflagPairKeys& pair : kGflagPairs) {
    if (strcasecmp(key.c_str(), pair.name_key) == 0) return &pair;
  }
  return nullptr;
}

// True when `name` is a setting whose value the parameter string may show:
// a flag the host may set, found as the parser finds it, that holds no
// secret. The value of every other name (a misspelled or unknown one, a
// name in other case, a flag off the allow list, a secret) may be
// anything, a mistyped secret's key among them. Writes no trace line.
bool NamesShownSetting(const std::string& name) {
  gflags::CommandLineFlagInfo info;
  return name.find('\0') == std::string::npos &&
         FindFlag(name, &info) &&
         IsHostSettableGflag(info) && !IsSecretGflag(info.name);
}

// True when an item without "=" may be shown as it is: one of the pair's
// keys or a flag's name, which tell nothing a reader could not know. Any
// other word may be a value that lost its name (or a secret's tail).
bool IsShownWord(const std::string& word) {
  for (const GflagPairKeys& pair : kGflagPairs) {
    if (strcasecmp(word.c_str(), pair.name_key) == 0 ||
        strcasecmp(word.c_str(), pair.value_key) == 0) {
      return true;
    }
  }
  gflags::CommandLineFlagInfo info;
  return (word.find('\0') == std::string::npos &&
          FindFlag(word, &info)) ||
         ParmNamesSecret(word);
}

// True when the trimmed item `text`, read on its own, holds nothing the
// shown parameter string hides: a word IsShownWord allows, an item whose
// value is blank, a pair's name item (its value names a flag) or an item
// that sets a setting NamesShownSetting allows.
bool ItemShownWhole(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return IsShownWord(text);
  const std::string name = boost::algorithm::trim_copy(text.substr(0, eq));
  return boost::algorithm::trim_copy(text.substr(eq + 1)).empty() ||
         PairOfNameKey(name) != nullptr || NamesShownSetting(name);
}

// An item of the parameter string: the text between two commas, trimmed,
// and the offset of its first character in the whole string.
struct ParmItem {
  std::string text;
  size_t offset;
};

// One setting the parameter string asks for, or the failure of reading it.
struct ParmEntry {
  // The flag's name as given: the item's name, or a pair's flag name.
  std::string name;
  std::string value;
  // The part of the string that may hold the value, [value_offset,
  // value_end): from after the "=" of the item that holds it, or from the
  // start of an item without "=" or of the item that should hold a pair's
  // value but is not its value item (it may be the bare value), to the end
  // of that item; value_offset is npos when the entry has none.
  size_t value_offset = std::string::npos;
  size_t value_end = std::string::npos;
  // Whether that part may be shown: the entry sets a setting
  // NamesShownSetting allows, or the part holds nothing that could be a
  // value (see ItemShownWhole).
  bool value_shown = true;
  // Whether that part may hold a secret flag's value, which may spread
  // over the items after it: then everything from it on is hidden.
  bool secret = false;
  // The parser's failure text at this entry; empty for a setting.
  std::string error;
  // How a trace line names the entry's flag name when gflags does not know
  // it: the name, control characters escaped, or "at position <n>" (its
  // item, counted from 1) when the text names a secret flag, whose value
  // may spread over the items after it.
  std::string label;
};

// The one reading of the parameter string, for the parser and for the
// redaction of the string in trace lines and error texts, so that the two
// never pair items differently. Items are cut at "," and trimmed (as
// Split(text, ",", true, true) does); empty and blank items are dropped.
// Each entry is a "<flag>=<value>" item or a gflag-name / gflag-value pair
// of consecutive items. The parser stops at the first entry with an error;
// the reading goes on after it with the next item, so that redaction still
// finds secrets past a malformed item.
std::vector<ParmEntry> ReadParmEntries(const std::string& sbt_parms) {
  std::vector<ParmItem> items;
  size_t begin = 0;
  for (;;) {
    const size_t comma = std::min(sbt_parms.find(',', begin), sbt_parms.size());
    const std::string piece = sbt_parms.substr(begin, comma - begin);
    std::string text = boost::algorithm::trim_copy(piece);
    if (!text.empty()) {
      const size_t lead =
          piece.size() - boost::algorithm::trim_left_copy(piece).size();
      items.push_back({std::move(text), begin + lead});
    }
    if (comma == sbt_parms.size()) break;
    begin = comma + 1;
  }

  // A secret value may hold "," and so spread over several items, and one
  // of its pieces may look like a malformed item. When the text names a
  // secret flag anywhere, a malformed item is told by its position (from 1)
  // instead of its text.
  const bool names_secret =
      std::any_of(items.begin(), items.end(), [](const ParmItem& item) {
        std::string key = boost::algorithm::trim_copy(
            item.text.substr(0, item.text.find('=')));
        if (ParmNamesSecret(key)) return true;
        std::string value;
        return PairOfNameKey(key) != nullptr &&
               SplitParm(item.text, &key, &value) && ParmNamesSecret(value);
      });
  // A malformed item that may hold a value (ItemShownWhole) is told by its
  // position as well.
  const auto format_error = [&](size_t i) {
    return "The format of the parm " +
           (names_secret || !ItemShownWhole(items[i].text)
                ? StringPrintf("at position %zu", i + 1)
                : items[i].text) +
           " is invalid";
  };
  const auto name_label = [&](size_t i, const std::string& name) {
    return names_secret ? StringPrintf("at position %zu", i + 1)
                        : name;
  };
  // Offset just after the first "=" of item `i`, or its start without one.
  const auto after_eq = [&](size_t i) {
    const size_t eq = items[i].text.find('=');
    return eq == std::string::npos ? items[i].offset
                                   : items[i].offset + eq + 1;
  };
  // Marks [begin, end of item `i`) as the part of `entry` that may hold the
  // value of flag `name`; `shown` tells whether it may be shown.
  const auto value_part = [&](ParmEntry* entry, size_t begin, size_t i,
                              const std::string& name, bool shown) {
    entry->value_offset = begin;
    entry->value_end = items[i].offset + items[i].text.size();
    entry->value_shown = shown;
    entry->secret = ParmNamesSecret(name);
  };

  std::vector<ParmEntry> entries;
  // A host that passes its own "SBT_PARMS=(...)" brackets along gives the
  // text as "(a=b, ..., c=d)": no setting's name starts with "(", so the
  // first item would be skipped and the last value keep the ")" (a log
  // folder ".../talvenor)"). Refused before any setting is applied; the
  // items are still read for the redaction.
  if (!items.empty() && items.front().text.front() == '(') {
    ParmEntry bracketed;
    bracketed.error = kBracketedParmsText;
    entries.push_back(std::move(bracketed));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    ParmEntry entry;
    if (!SplitParm(items[i].text, &entry.name, &entry.value)) {
      const std::string& text = items[i].text;
      const size_t eq = text.find('=');
      entry.name = boost::algorithm::trim_copy(text.substr(0, eq));
      entry.error = format_error(i);
      if (eq == std::string::npos) {
        // Without "=" nothing sets a flag, a secret's name neither: the
        // item is shown or hidden whole.
        value_part(&entry, items[i].offset, i, "", IsShownWord(text));
      } else {
        value_part(&entry, after_eq(i), i, entry.name, ItemShownWhole(text));
      }
      entries.push_back(std::move(entry));
      continue;
    }
    const size_t name_item = i;
    const GflagPairKeys* pair = PairOfNameKey(entry.name);
    if (pair != nullptr) {
      entry.name = entry.value;
      entry.value.clear();
      if (i + 1 == items.size()) {
        entry.error = StringPrintf("The %s is missing for the gflag %s",
                                   pair->value_key, entry.name.c_str());
        entries.push_back(std::move(entry));
        break;
      }
      ++i;
      std::string key;
      if (!SplitParm(items[i].text, &key, &entry.value)) {
        entry.error = format_error(i);
      } else if (strcasecmp(key.c_str(), pair->value_key) != 0) {
        entry.error =
            StringPrintf("No %s follows %s for the gflag %s", pair->value_key,
                         pair->name_key, entry.name.c_str());
      }
      // An item that is not the pair's value item may be the bare value
      // (base64 text holds "="): all of it may be the value, unless it
      // holds nothing that could be one. It is read again as an entry of
      // its own, which may set a secret itself.
      const bool setting = NamesShownSetting(entry.name);
      if (entry.error.empty()) {
        value_part(&entry, after_eq(i), i, entry.name, setting);
      } else {
        value_part(&entry, items[i].offset, i, entry.name,
                   setting || ItemShownWhole(items[i].text));
        --i;
      }
    } else {
      value_part(&entry, after_eq(i), i, entry.name,
                 NamesShownSetting(entry.name));
    }
    entry.label = name_label(name_item, entry.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::string ValidateGflagValue(const std::string& type, const char* value) {
  if (value == nullptr) return "Null pointer for gflag value.";
  if (type == "string") return "";
  if (*value == '\0') return "Empty string for gflag type " + type;
  const std::string invalid = "Invalid gflag value of type " + type;
  const std::string out_of_range = "Out of range of the gflag type " + type;
  if (type == "bool") {
    bool b;
    return ParseBool(value, &b) ? "" : invalid;
  }
  if (IsSignedType(type)) {
    long v;
    if (!ParseSigned(value, &v)) return invalid;
    if (type == "int32" && (v < std::numeric_limits<int32_t>::min() ||
                            v > std::numeric_limits<int32_t>::max())) {
      return out_of_range;
    }
    return "";
  }
  if (IsUnsignedType(type)) {
    unsigned long v;
    if (!ParseUnsigned(value, &v)) return invalid;
    if (type == "uint32" && v > std::numeric_limits<uint32_t>::max()) {
      return out_of_range;
    }
    return "";
  }
  if (type == "double") {
    double d;
    return ParseDouble(value, &d) ? "" : invalid;
  }
  return "Unknown gflag type " + type;
}

std::string LoadGflagsFromEnv(std::vector<std::string>* ignored) {
  std::lock_guard<std::mutex> lock(GflagsWriteMutex());

  // The trace level first, so that it governs the lines below. A value that
  // does not validate, or does not take, is reported with the flag-named
  // variables.
  const char* level = getenv("log_level");
  if (level != nullptr && ValidateGflagValue("int32", level).empty()) {
    SetGflagChecked("log_level", "int32", level);
  }

  // Before anything can stop the load, so that a refused session still
  // tells of them.
  NoteLookalikeVariables(ignored);

  for (const GflagPairKeys& pair : kGflagPairs) {
    const char* name = getenv(pair.name_key);
    if (name == nullptr) continue;
    const char* value = getenv(pair.value_key);
    if (value == nullptr) {
      return StringPrintf("The %s is set to %s while %s is not set",
                          pair.name_key, name, pair.value_key);
    }
    gflags::CommandLineFlagInfo info;
    if (!FindSettableGflag(name, name, &info, ignored)) continue;
    const std::string error = SetGflagFromEnv(info.name, info.type, value);
    if (!error.empty()) return error;
  }

  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  for (const gflags::CommandLineFlagInfo& info : flags) {
    const char* value = getenv(info.name.c_str());
    if (value == nullptr || !HostMaySet(info, ignored)) continue;
    const std::string invalid = ValidateGflagValue(info.type, value);
    if (!invalid.empty()) {
      return StringPrintf(
          "Parsing gflag %s=%s from env getting error: %s", info.name.c_str(),
          GflagValueForLog(info.name, value).c_str(), invalid.c_str());
    }
    const std::string error = SetGflagFromEnv(info.name, info.type, value);
    if (!error.empty()) return error;
  }
  return "";
}

namespace {

// Sets the flags `entries` name, in order, as ParseSbtParms describes. A
// name that is not the host's to set is skipped, or with
// `refuse_ignored` fails with "<name> is not a setting of the SBT
// library"; its "Ignoring gflag" line goes as NoteIgnored says. The caller
// holds GflagsWriteMutex().
std::string ApplyParmEntries(const std::vector<ParmEntry>& entries,
                             bool refuse_ignored,
                             std::vector<std::string>* ignored) {
  for (const ParmEntry& entry : entries) {
    if (!entry.error.empty()) return entry.error;
    gflags::CommandLineFlagInfo info;
    if (!FindSettableGflag(entry.name, entry.label, &info, ignored)) {
      if (!refuse_ignored) continue;
      return entry.label + " is not a setting of the SBT library";
    }
    if (!ValidateGflagValue(info.type, entry.value.c_str()).empty()) {
      return InvalidValueText(info.name, entry.value);
    }
    const std::string error =
        SetGflagChecked(info.name, info.type, entry.value);
    if (!error.empty()) return error;
  }
  return "";
}

}  // namespace

std::string ParseSbtParms(const std::string& sbt_parms,
                          std::vector<std::string>* ignored) {
  const std::vector<ParmEntry> entries = ReadParmEntries(sbt_parms);
  std::lock_guard<std::mutex> lock(GflagsWriteMutex());
  return ApplyParmEntries(entries, /*refuse_ignored=*/false, ignored);
}

std::string CheckSbtParms(const std::string& sbt_parms) {
  const std::vector<ParmEntry> entries = ReadParmEntries(sbt_parms);
  std::lock_guard<std::mutex> lock(GflagsWriteMutex());
  // Only gflags runs a flag's range check, and only when it sets the flag:
  // the settings are applied for real and every flag of the process is put
  // back as it was (value and whether it was ever set) when `saved` goes,
  // before the lock is let go.
  const gflags::FlagSaver saved;
  return ApplyParmEntries(entries, /*refuse_ignored=*/true,
                          /*ignored=*/nullptr);
}

std::string SbtParmsValue(const std::string& sbt_parms,
                          const std::string& name) {
  std::string value;
  for (const ParmEntry& entry : ReadParmEntries(sbt_parms)) {
    if (entry.error.empty() && entry.name == name) value = entry.value;
  }
  return value;
}

std::string RedactSbtParms(const std::string& sbt_parms) {
  std::string shown;
  // The end of what `shown` holds of the string; parts are hidden in
  // order, and a part may lie inside the one hidden before it (an item
  // hidden whole after a pair's name item is read again on its own).
  size_t copied = 0;
  for (const ParmEntry& entry : ReadParmEntries(sbt_parms)) {
    if (entry.value_offset == std::string::npos ||
        (entry.value_shown && !entry.secret)) {
      continue;
    }
    if (entry.value_offset >= copied) {
      shown.append(sbt_parms, copied, entry.value_offset - copied);
      shown += kRedactedGflagValue;
    }
    // Everything after a secret's "=" may be part of it.
    if (entry.secret) return shown;
    copied = std::max(copied, entry.value_end);
  }
  return shown.append(sbt_parms, copied, std::string::npos);
}

void ResetGflagsToDefault() {
  std::lock_guard<std::mutex> lock(GflagsWriteMutex());
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  for (const gflags::CommandLineFlagInfo& info : flags) {
    // gflags' is_default only tells "never set"; compare the values.
    if (info.current_value != info.default_value) {
      gflags::SetCommandLineOption(info.name.c_str(),
                                   info.default_value.c_str());
    }
  }
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
