// Fuzz target: the SBT parameter string, which the host passes unchecked,
// through ParseSbtParms and RedactSbtParms. Every flag of every layer is
// linked, so each one the host may set can be reached; the flags are put
// back after each input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "gflags/gflags.h"
#include "plugins/sbt/linked_flags_for_test.h"
#include "plugins/sbt/utils.h"
#include "testing/fuzz/fuzz_environment.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  talvenor::fuzz::InitFuzzEnvironment((*argv)[0]);
  talvenor::plugins::sbt::LinkEveryLayersFlags();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string parms(reinterpret_cast<const char*>(data), size);
  gflags::FlagSaver saver;
  talvenor::plugins::sbt::ParseSbtParms(parms);
  talvenor::plugins::sbt::RedactSbtParms(parms);
  return 0;
}
