// Fuzz target: the SBT parameter string, which the host passes unchecked,
// through ParseSbtParms and RedactSbtParms. Every flag of every layer is
// linked, so each one the host may set can be reached; the flags are put
// back after each input. A secret value the string sets must show neither
// in its redacted form nor in the parser's error text (checked for values
// of 8 bytes or more that occur once in the string, so that no other item
// can hold them).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/linked_flags_for_test.h"
#include "plugins/sbt/utils.h"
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
  for (const auto& [name, value] : SecretValues()) {
    if (value == before.at(name) || value.size() < 8 ||
        !OccursOnce(parms, value) ||
        std::string(talvenor::plugins::sbt::kRedactedGflagValue).find(value) !=
            std::string::npos) {
      continue;
    }
    if (redacted.find(value) != std::string::npos ||
        error.find(value) != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
