// Test helper: a fresh temporary directory, removed with everything in it
// when the helper goes, the sorted listing of a directory, and the bytes of
// a file.
// Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_TEMP_DIR_FOR_TEST_H_
#define PLUGINS_SBT_TEMP_DIR_FOR_TEST_H_

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boost/filesystem.hpp"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class TempDirForTest {
 public:
  TempDirForTest() : path_(testing::TempDir() + "sbt_test_XXXXXX") {
    PCHECK(mkdtemp(&path_[0]) != nullptr) << path_;
  }
  ~TempDirForTest() { boost::filesystem::remove_all(path_); }

  TempDirForTest(const TempDirForTest&) = delete;
  TempDirForTest& operator=(const TempDirForTest&) = delete;

  const std::string& path() const { return path_; }

  // The path of `name` in the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // Writes `contents` to the file `name` in the directory; returns its path.
  std::string WriteFile(const std::string& name,
                        const std::string& contents) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out << contents;
    CHECK(out.flush()) << path;
    return path;
  }

 private:
  std::string path_;
};

// The bytes of the file at `path` ("" when it cannot be read).
inline std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in the directory `path`, sorted (none when it cannot be read).
inline std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it(path, error), end;
       !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TEMP_DIR_FOR_TEST_H_
