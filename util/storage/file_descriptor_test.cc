/*
 * Checks FileDescriptor's closing rules: the descriptor closes only when the last shared holder
 * goes, -1 is never closed, and a failing close is logged once.
 */
#include "util/storage/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/string_util.h"

namespace talvenor {
namespace storage {
namespace {

// F_GETFD fails with EBADF on a number that is not open, so this probes the descriptor without
// changing it.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(FileDescriptorTest, LastHolderCloses) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  FileDescriptor::Ptr first = FileDescriptor::Create(fd);
  FileDescriptor::Ptr second = first;
  EXPECT_EQ(second->fd(), fd);
  first.reset();
  EXPECT_TRUE(IsOpen(fd));
  second.reset();
  EXPECT_FALSE(IsOpen(fd));
}

TEST(FileDescriptorTest, MinusOneIsNotClosed) {
  ScopedLogCapture log;
  // Had -1 been passed to close, an EBADF error line would be logged; a count of zero shows the
  // close was skipped.
  FileDescriptor::Create(-1).reset();
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      StringPrintf("Unable to close fd -1: %s [%d]",
                                   strerror(EBADF), EBADF)),
            0);
}

// A failing close is reported and the process goes on.
TEST(FileDescriptorTest, FailingCloseIsLogged) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);  // The number is free now: close fails, EBADF.
  ScopedLogCapture log;
  FileDescriptor::Create(fd).reset();
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      StringPrintf("Unable to close fd %d: %s [%d]", fd,
                                   strerror(EBADF), EBADF)),
            1);
}

}  // namespace
}  // namespace storage
}  // namespace talvenor
