// The process set-up of the fuzz targets: logging to standard error and a
// scratch directory for the files a target writes (its input as a file the
// code under test reads). The working directory stays: libFuzzer and the
// replay main read corpus paths relative to it. Used by fuzz targets only.

#ifndef TESTING_FUZZ_FUZZ_ENVIRONMENT_H_
#define TESTING_FUZZ_FUZZ_ENVIRONMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvenor {
namespace fuzz {

// Once per process, before the first input (LLVMFuzzerInitialize): logs go
// to standard error only, and a fresh directory is made under $TMPDIR (or
// /tmp); it is removed with its contents at exit.
// Exits the process when the directory cannot be made.
void InitFuzzEnvironment(const char* argv0);

// The scratch directory (absolute). InitFuzzEnvironment must have run.
const std::string& FuzzScratchDir();

// Writes `size` bytes at `data` to the file `name` of the scratch directory,
// replacing it, and returns its absolute path. Exits the process when the
// file cannot be written: a target must not go on with a stale file.
std::string WriteScratchFile(const std::string& name, const uint8_t* data,
                             size_t size);

}  // namespace fuzz
}  // namespace talvenor

#endif  // TESTING_FUZZ_FUZZ_ENVIRONMENT_H_
