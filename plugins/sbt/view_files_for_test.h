// Test helper: the files of a view's directory on a loopback storage
// service's disk, apart from the folder of claims that closes and removals
// make there (name_claim.h), and the files in that folder. Header-only;
// used by tests, never by the library.

#ifndef PLUGINS_SBT_VIEW_FILES_FOR_TEST_H_
#define PLUGINS_SBT_VIEW_FILES_FOR_TEST_H_

#include <algorithm>
#include <string>
#include <vector>

#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_dir_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The names in the directory `path`, sorted, without the folder of claims.
inline std::vector<std::string> ViewFiles(const std::string& path) {
  std::vector<std::string> names = Entries(path);
  names.erase(std::remove(names.begin(), names.end(), kClaimFolderName),
              names.end());
  return names;
}

// The names in the folder of claims of the directory `path`, sorted (none
// when there is no such folder).
inline std::vector<std::string> ClaimFiles(const std::string& path) {
  return Entries(path + "/" + kClaimFolderName);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_VIEW_FILES_FOR_TEST_H_
