/*
 * Keeps one process-wide scratch directory, made by mkdtemp on the first InitFuzzEnvironment call
 * and removed recursively by an atexit handler. FuzzScratchDir and WriteScratchFile read it, and
 * both stop with a CHECK failure if it was never made.
 */
#include "testing/fuzz/fuzz_environment.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "boost/filesystem.hpp"
#include "gflags/gflags.h"
#include "glog/logging.h"

namespace talvenor {
namespace fuzz {
namespace {

// Kept on the heap and never deleted, so it stays valid inside the atexit handler whatever the
// order of static destruction. Null also means not yet initialised.
std::string* scratch_dir = nullptr;

void RemoveScratchDir() {
  boost::system::error_code ignored;
  boost::filesystem::remove_all(*scratch_dir, ignored);
}

}  // namespace

void InitFuzzEnvironment(const char* argv0) {
  if (scratch_dir != nullptr) return;
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv0);
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                    "/talvenor_fuzz_XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, hence the writable &dir[0].
  if (mkdtemp(&dir[0]) == nullptr) {
    std::perror("fuzz: scratch directory");
    std::exit(1);
  }
  scratch_dir = new std::string(dir);
  std::atexit(RemoveScratchDir);
}

const std::string& FuzzScratchDir() {
  CHECK(scratch_dir != nullptr) << "InitFuzzEnvironment has not run";
  return *scratch_dir;
}

std::string WriteScratchFile(const std::string& name, const uint8_t* data,
                             size_t size) {
  const std::string path = FuzzScratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), size);
  out.close();
  // The check comes after close, so errors from the final flush also count.
  if (!out) {
    std::perror(("fuzz: writing " + path).c_str());
    std::exit(1);
  }
  return path;
}

}  // namespace fuzz
}  // namespace talvenor
