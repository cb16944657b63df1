// Test helper: a temporary trace file, opened for appending as the session
// start opens the real one, and installed in FLAGS_sbt_trace_file_fd for
// the helper's lifetime. Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_TRACE_FILE_FOR_TEST_H_
#define PLUGINS_SBT_TRACE_FILE_FOR_TEST_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "glog/logging.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class TraceFileForTest {
 public:
  TraceFileForTest()
      : path_(testing::TempDir() + "sbt_trace_XXXXXX"),
        saved_fd_flag_(FLAGS_sbt_trace_file_fd) {
    const int created = mkstemp(&path_[0]);
    PCHECK(created >= 0) << path_;
    close(created);
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND);
    PCHECK(fd_ >= 0) << path_;
    FLAGS_sbt_trace_file_fd = fd_;
  }

  ~TraceFileForTest() {
    FLAGS_sbt_trace_file_fd = saved_fd_flag_;
    close(fd_);
    unlink(path_.c_str());
  }

  TraceFileForTest(const TraceFileForTest&) = delete;
  TraceFileForTest& operator=(const TraceFileForTest&) = delete;

  int fd() const { return fd_; }

  // Everything written to the file so far.
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string path_;
  const int saved_fd_flag_;
  int fd_ = -1;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TRACE_FILE_FOR_TEST_H_
