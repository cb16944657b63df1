// Fuzz target: the SBT parameter string, which the host passes unchecked,
// through ParseSbtParms and RedactSbtParms. Every flag of every layer is
// linked, so each one the host may set can be reached; the flags are put
// back after each input. A secret value the string sets must show neither
// in its redacted form nor in the parser's error text, and neither may the
// value of an item whose name is no setting the host may set that holds no
// secret (a misspelled secret's, say). Checked for values of 8 bytes or
// more that occur once in the string, so that no other item can hold
// them, that hold no blank, "<" or ">" (the parser's texts around a quoted
// part of the string end in blanks, and "<redacted>" stands next to the
// parts it hides) and that are no part of those texts, of the ranges they
// name or of "<redacted>": such a value can show only from its own place.

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "boost/algorithm/string/trim.hpp"
#include "gflags/gflags.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/linked_flags_for_test.h"
#include "plugins/sbt/setting_loaders.h"
#include "testing/fuzz/fuzz_environment.h"

namespace {

// The current values of the secret flags, by name.
std::map<std::string, std::string> SecretValues() {
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  std::map<std::string, std::string> values;
  for (const gflags::CommandLineFlagInfo& flag : flags) {
    if (talvenor::plugins::sbt::IsSecretGflag(flag.name)) {
      values[flag.name] = flag.current_value;
    }
  }
  return values;
}

bool OccursOnce(const std::string& text, const std::string& part) {
  const size_t first = text.find(part);
  return first != std::string::npos &&
         text.find(part, first + 1) == std::string::npos;
}

// True when `name` is a flag the host may set that holds no secret, found
// as gflags finds it: the only names whose values may show.
bool NamesShownSetting(const std::string& name) {
  gflags::CommandLineFlagInfo info;
  return name.find('\0') == std::string::npos &&
         gflags::GetCommandLineFlagInfo(name.c_str(), &info) &&
         talvenor::plugins::sbt::IsHostSettableGflag(info) &&
         !talvenor::plugins::sbt::IsSecretGflag(info.name);
}

bool IsPairKey(const std::string& key, const char* dash, const char* score) {
  return strcasecmp(key.c_str(), dash) == 0 ||
         strcasecmp(key.c_str(), score) == 0;
}

// The parts of the parser's error texts that are its own.
constexpr const char* kOwnTexts[] = {
    "The format of the parm at position  is invalid",
    "The gflag-value is missing for the gflag ",
    "The gflag_value is missing for the gflag ",
    "No gflag-value follows gflag-name for the gflag ",
    "No gflag_value follows gflag_name for the gflag ",
    "Invalid value  for the gflag ",
    "= is out of range  to ",
};

// The values of the items of `parms` that must not show: each item is cut
// at "," and its first "=", trimmed. Left out: a setting's value
// (NamesShownSetting), a pair's name item, whose value names a flag, and a
// gflag-value item right after a pair's name item that names a setting
// (whatever the spelling: the pairing rules are the library's).
std::vector<std::string> HiddenValues(const std::string& parms) {
  std::vector<std::string> values;
  std::string previous_key, previous_value;
  size_t begin = 0;
  for (;;) {
    const size_t comma = std::min(parms.find(',', begin), parms.size());
    const std::string item =
        boost::algorithm::trim_copy(parms.substr(begin, comma - begin));
    const size_t eq = item.find('=');
    if (!item.empty()) {
      const std::string key = boost::algorithm::trim_copy(item.substr(0, eq));
      const std::string value =
          eq == std::string::npos
              ? ""
              : boost::algorithm::trim_copy(item.substr(eq + 1));
      const bool pair_value =
          IsPairKey(key, "gflag-value", "gflag_value") &&
          IsPairKey(previous_key, "gflag-name", "gflag_name") &&
          NamesShownSetting(previous_value);
      if (!NamesShownSetting(key) && !pair_value &&
          !IsPairKey(key, "gflag-name", "gflag_name")) {
        values.push_back(value);
      }
      previous_key = key;
      previous_value = value;
    }
    if (comma == parms.size()) break;
    begin = comma + 1;
  }
  return values;
}

// True when `value` can show only from its own place in `parms`: neither
// "<redacted>", the parser's own words nor a flag's name (which its texts
// give as gflags has it, whatever the spelling in the string) can make it
// up.
bool Checkable(const std::string& parms, const std::string& value) {
  if (value.size() < 8 || !OccursOnce(parms, value) ||
      value.find_first_of(" <>") != std::string::npos) {
    return false;
  }
  for (const char* own : kOwnTexts) {
    if (std::string(own).find(value) != std::string::npos) return false;
  }
  // Every flag is registered before the first input.
  static const std::vector<std::string> names = [] {
    std::vector<gflags::CommandLineFlagInfo> flags;
    gflags::GetAllFlags(&flags);
    std::vector<std::string> all;
    for (const gflags::CommandLineFlagInfo& flag : flags) {
      all.push_back(flag.name);
    }
    return all;
  }();
  for (const std::string& name : names) {
    if (name.find(value) != std::string::npos) return false;
  }
  // The ranges the refusal of a number out of its flag's range names.
  static const std::vector<std::string> ranges = [] {
    std::vector<std::string> all;
    for (const std::string& name : names) {
      int64_t low = 0;
      int64_t high = 0;
      if (talvenor::plugins::sbt::GflagValueRange(name, &low, &high)) {
        all.push_back(std::to_string(low) + " to " + std::to_string(high));
      }
    }
    return all;
  }();
  for (const std::string& range : ranges) {
    if (range.find(value) != std::string::npos) return false;
  }
  return std::string(talvenor::plugins::sbt::kRedactedGflagValue)
             .find(value) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  talvenor::fuzz::InitFuzzEnvironment((*argv)[0]);
  talvenor::plugins::sbt::LinkEveryLayersFlags();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string parms(reinterpret_cast<const char*>(data), size);
  gflags::FlagSaver saver;
  const std::map<std::string, std::string> before = SecretValues();
  const std::string error = talvenor::plugins::sbt::ParseSbtParms(parms);
  const std::string redacted = talvenor::plugins::sbt::RedactSbtParms(parms);
  std::vector<std::string> hidden = HiddenValues(parms);
  for (const auto& [name, value] : SecretValues()) {
    if (value != before.at(name)) hidden.push_back(value);
  }
  for (const std::string& value : hidden) {
    if (!Checkable(parms, value)) continue;
    if (redacted.find(value) != std::string::npos ||
        error.find(value) != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
