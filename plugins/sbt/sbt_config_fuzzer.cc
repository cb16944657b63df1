// Fuzz target: the bytes of the configuration file, read from a file as a
// session reads it, through SbtConfig::CreatePtr.

#include <cstddef>
#include <cstdint>

#include "plugins/base/error.h"
#include "plugins/sbt/sbt_config.h"
#include "testing/fuzz/fuzz_environment.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
  talvenor::fuzz::InitFuzzEnvironment((*argv)[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      talvenor::fuzz::WriteScratchFile("sbt_config.cfg", data, size);
  talvenor::plugins::Error error;
  const talvenor::plugins::sbt::SbtConfig::Ptr config =
      talvenor::plugins::sbt::SbtConfig::CreatePtr(path, &error);
  // Either a record or a failure, never both or neither.
  if ((config == nullptr) == error.Ok()) __builtin_trap();
  return 0;
}
