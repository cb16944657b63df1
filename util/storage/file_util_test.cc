/*
 * Tests FileUtil against real files in a fresh temporary directory per test, checking results, log
 * lines captured with ScopedLogCapture and the entries left in the directory. FileUtilTestPeer
 * reaches FileUtil's private preallocation state, so ExtendFile's fallback order can be driven by
 * replacement fallocate functions that record each mode they are asked for.
 */
#include "util/storage/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/string_util.h"

namespace talvenor {

// Reaches the preallocation state that ExtendFile keeps for the process.
class FileUtilTestPeer {
 public:
  using FallocateFn = int (*)(int, int, off_t, off_t);

  // Puts `fn` in place of fallocate and makes every mode available again;
  // the destructor restores both.
  explicit FileUtilTestPeer(FallocateFn fn)
      : saved_fn_(FileUtil::fallocate_fn_),
        saved_zero_range_(FileUtil::kFallocateZeroRangeAvailable),
        saved_plain_(FileUtil::kFallocateAvailable) {
    // Both flags are reset to true, so each test starts from the untried state whatever earlier
    // calls cleared.
    FileUtil::fallocate_fn_ = fn;
    FileUtil::kFallocateZeroRangeAvailable = true;
    FileUtil::kFallocateAvailable = true;
  }
  ~FileUtilTestPeer() {
    // Restoring keeps later tests unaffected by the replacement function and the flags it cleared.
    FileUtil::fallocate_fn_ = saved_fn_;
    FileUtil::kFallocateZeroRangeAvailable = saved_zero_range_;
    FileUtil::kFallocateAvailable = saved_plain_;
  }

  static bool zero_range_available() {
    return FileUtil::kFallocateZeroRangeAvailable;
  }
  static bool plain_available() { return FileUtil::kFallocateAvailable; }

 private:
  const FallocateFn saved_fn_;
  const bool saved_zero_range_;
  const bool saved_plain_;
};

namespace {

std::string Contents(const ZeroCopyBuffer& zb) {
  std::string out(zb.size(), 0);
  zb.CopyToBuffer(&out[0], 0, -1);
  return out;
}

// The message of a PLOG line for the current errno-style failure.
std::string WithError(const std::string& message, int err) {
  return StringPrintf("%s: %s [%d]", message.c_str(), strerror(err), err);
}

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "file_util_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir_ becomes the created directory's path.
    ASSERT_NE(mkdtemp(&dir_[0]), nullptr);
  }

  void TearDown() override {
    // Only files are unlinked; tests that make a subdirectory remove it themselves, since rmdir
    // needs an empty directory.
    for (const std::string& name : List()) unlink(Path(name).c_str());
    rmdir(dir_.c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string MakeFile(const std::string& name, const std::string& data) {
    const std::string path = Path(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    close(fd);
    return path;
  }

  std::string ReadBack(const std::string& name) const {
    // Count -1 reads the whole file; ReadFile ends the process if it cannot.
    ZeroCopyBuffer::Ptr zb = FileUtil::ReadFile(Path(name), -1, 0);
    return Contents(*zb);
  }

  // Names in the test directory.
  std::set<std::string> List() const {
    std::set<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
  }

  static ZeroCopyBuffer::PtrConst Buffer(const std::string& data) {
    auto zb = std::make_shared<ZeroCopyBuffer>();
    zb->Append(data.data(), data.size());
    return zb;
  }

  std::string dir_;
};

TEST_F(FileUtilTest, ReadCases) {
  MakeFile("ten", "0123456789");
  MakeFile("four", "abcd");
  MakeFile("empty", "");
  struct Case {
    const char* name;
    int64_t count;
    int64_t offset;
    const char* read;        // What ReadFile returns.
    bool maybe_read_equals;  // MaybeReadFile returns the same (else null).
  };
  // {"ten", -1, 20}: count becomes 10 - 20 = -10, so both return empty. {"four", 10, 0}: ReadFile
  // returns the 4 bytes there are, MaybeReadFile null since 4 < 10. {"empty", 1, 0}: no byte
  // exists, so MaybeReadFile is null.
  const Case cases[] = {
      {"ten", -1, 0, "0123456789", true}, {"ten", -1, 2, "23456789", true},
      {"ten", 3, 4, "456", true},         {"ten", 0, 0, "", true},
      {"ten", -1, 10, "", true},          {"ten", -1, 20, "", true},
      {"four", 10, 0, "abcd", false},     {"four", 2, 3, "d", false},
      {"empty", -1, 0, "", true},         {"empty", 1, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringPrintf("%s %ld %ld", c.name, c.count, c.offset));
    const ZeroCopyBuffer::Ptr read =
        FileUtil::ReadFile(Path(c.name), c.count, c.offset);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(Contents(*read), c.read);
    const ZeroCopyBuffer::Ptr maybe =
        FileUtil::MaybeReadFile(Path(c.name), c.count, c.offset);
    if (c.maybe_read_equals) {
      ASSERT_NE(maybe, nullptr);
      EXPECT_EQ(Contents(*maybe), c.read);
    } else {
      EXPECT_EQ(maybe, nullptr);
    }
  }
}

TEST_F(FileUtilTest, MaybeReadFileLogsFailures) {
  ScopedLogCapture log;
  EXPECT_EQ(FileUtil::MaybeReadFile(Path("missing"), -1, 0), nullptr);
  EXPECT_EQ(
      log.Count(google::GLOG_INFO, "Unable to open file: " + Path("missing")),
      1);

  MakeFile("four", "abcd");
  // 10 bytes asked of a 4-byte file: the read succeeds short, so the size check logs the expected
  // and actual counts.
  EXPECT_EQ(FileUtil::MaybeReadFile(Path("four"), 10, 0), nullptr);
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Error while reading from file: " + Path("four") +
                          "\nExpected read size: 10\nActual read size: 4"),
            1);

  // A directory opens but cannot be read.
  EXPECT_EQ(FileUtil::MaybeReadFile(dir_, 10, 0), nullptr);
}

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir holds;
// the same extras appear in both counts, so only a change in open files alters the difference.
int CountOpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST_F(FileUtilTest, NoDescriptorLeaks) {
  MakeFile("four", "abcd");
  const int before = CountOpenDescriptors();
  // Each call takes a different exit: whole read, short read, open failure, failed read of a
  // directory, ReadFile, and an OpenFile result that is discarded at once, closing its descriptor.
  for (int i = 0; i < 100; ++i) {
    FileUtil::MaybeReadFile(Path("four"), -1, 0);
    FileUtil::MaybeReadFile(Path("four"), 10, 0);
    FileUtil::MaybeReadFile(Path("missing"), -1, 0);
    FileUtil::MaybeReadFile(dir_, 10, 0);
    FileUtil::ReadFile(Path("four"), 2, 1);
    FileUtil::OpenFile(Path("four"), O_RDONLY);
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(FileUtilTest, OpenFailuresAreFatal) {
  // PCHECK messages carry the failed condition's text, hence "fd >= 0" and the escaped
  // ReadFromDescriptor call in these patterns.
  EXPECT_DEATH(FileUtil::OpenFile(Path("missing"), O_RDONLY),
               "fd >= 0 Unable to open file: .*missing");
  EXPECT_DEATH(FileUtil::ReadFile(Path("missing"), -1, 0),
               "Unable to open file: .*missing");
  // A directory opens read-only but cannot be read; count 10 makes ReadFile attempt the read.
  EXPECT_DEATH(FileUtil::ReadFile(dir_, 10, 0),
               "zcbuf->ReadFromDescriptor\\(desc->fd\\(\\), count, offset\\)");
}

TEST_F(FileUtilTest, CreateOrOpen) {
  // umask 022 leaves 0640 intact, so the mode check sees exactly what was asked.
  const mode_t old_umask = umask(022);
  {
    storage::FileDescriptor::Ptr desc =
        FileUtil::CreateOrOpen(Path("new"), O_WRONLY, 0640);
    ASSERT_EQ(write(desc->fd(), "xyz", 3), 3);
  }
  umask(old_umask);
  struct stat st;
  ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadBack("new"), "xyz");
  // An existing file is opened as it is.
  storage::FileDescriptor::Ptr desc =
      FileUtil::CreateOrOpen(Path("new"), O_RDONLY, 0600);
  // Without O_TRUNC the existing contents survive; the 0600 mode applies only when the file is
  // created.
  EXPECT_EQ(ReadBack("new"), "xyz");
}

TEST_F(FileUtilTest, WriteFile) {
  const std::string path = MakeFile("out", "0123456789");
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Writing 10 bytes at position 4 of a 10-byte file overwrites 6 and extends it to 14:
  // "0123abcdefghij".
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  EXPECT_TRUE(FileUtil::WriteFile(fd, Buffer("abcdefghij")));
  close(fd);
  EXPECT_EQ(ReadBack("out"), "0123abcdefghij");

  ScopedLogCapture log;
  // write on a read-only descriptor fails with EBADF, so WriteFile fails before syncing.
  const int read_only = open(path.c_str(), O_RDONLY);
  EXPECT_FALSE(FileUtil::WriteFile(read_only, Buffer("x")));
  EXPECT_EQ(
      log.Count(
          google::GLOG_ERROR,
          WithError(StringPrintf("Write to fd %d failed", read_only), EBADF)),
      1);
  close(read_only);

  // A pipe takes the bytes but cannot be synced.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write itself succeeds; fdatasync on a pipe then fails with EINVAL.
  EXPECT_FALSE(FileUtil::WriteFile(fds[1], Buffer("abc")));
  EXPECT_EQ(
      log.Count(google::GLOG_ERROR,
                WithError(StringPrintf("Unable to sync data in fd %d", fds[1]),
                          EINVAL)),
      1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(FileUtilTest, AtomicWriteFile) {
  MakeFile("target", "old contents");
  EXPECT_TRUE(FileUtil::AtomicWriteFile(Path("target"), Buffer("new")));
  EXPECT_EQ(ReadBack("target"), "new");
  EXPECT_TRUE(FileUtil::AtomicWriteFile(Path("fresh"), Buffer("")));
  EXPECT_EQ(ReadBack("fresh"), "");
  // Only the two targets remain, so no temporary file was left behind.
  EXPECT_EQ(List(), (std::set<std::string>{"fresh", "target"}));
}

TEST_F(FileUtilTest, AtomicWriteFileLeavesNothingOnFailure) {
  ScopedLogCapture log;
  // Into a directory that does not exist.
  const std::string missing = Path("no_such_dir/file");
  // mkstemp fails with ENOENT; the log names the unfilled pattern, XXXXXX included.
  EXPECT_FALSE(FileUtil::AtomicWriteFile(missing, Buffer("data")));
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      WithError("Unable to open file " + missing + ".XXXXXX",
                                ENOENT)),
            1);
  EXPECT_TRUE(List().empty());

  // Over a directory, which a file cannot replace: the temporary file goes.
  const std::string dir = Path("a_dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Renaming a file over a directory fails, and the temporary file is unlinked before returning.
  EXPECT_FALSE(FileUtil::AtomicWriteFile(dir, Buffer("data")));
  EXPECT_EQ(List(), std::set<std::string>{"a_dir"});
  rmdir(dir.c_str());
}

// Without replacing, whatever is at the path stays as it was, the call
// fails with EEXIST and leaves no temporary file; a new file is made with
// mode 0600.
TEST_F(FileUtilTest, AtomicWriteFileWithoutReplacingKeepsWhatIsThere) {
  ScopedLogCapture log;
  MakeFile("kept", "old contents");
  const std::string dangling = Path("dangling");
  // A dangling symlink counts as existing for link, so it too yields EEXIST.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  for (const char* name : {"kept", "dangling"}) {
    SCOPED_TRACE(name);
    // Cleared first, so the EEXIST checked below must come from this call.
    errno = 0;
    EXPECT_FALSE(FileUtil::AtomicWriteFile(Path(name), Buffer("new"),
                                           /*replace=*/false));
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(ReadBack("kept"), "old contents");
  EXPECT_EQ(List(), (std::set<std::string>{"dangling", "kept"}));

  // With umask 022, mkstemp's 0600 stays 0600, the mode checked below.
  const mode_t saved_umask = umask(022);
  EXPECT_TRUE(FileUtil::AtomicWriteFile(Path("fresh"), Buffer("new"),
                                        /*replace=*/false));
  umask(saved_umask);
  EXPECT_EQ(ReadBack("fresh"), "new");
  struct stat st;
  ASSERT_EQ(stat(Path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(List(), (std::set<std::string>{"dangling", "fresh", "kept"}));
  unlink(dangling.c_str());
}

// Reads the size through the descriptor; CHECK_EQ ends the test binary if fstat fails.
int64_t FileSize(int fd) {
  struct stat st;
  CHECK_EQ(fstat(fd, &st), 0);
  return st.st_size;
}

TEST_F(FileUtilTest, ExtendFile) {
  const std::string path = MakeFile("grow", "abc");
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Without reserving, ftruncate grows the file from 3 to 100 bytes with a zero-filled tail.
  EXPECT_TRUE(FileUtil::ExtendFile(fd, 3, 100, false));
  EXPECT_EQ(FileSize(fd), 100);
  EXPECT_TRUE(FileUtil::ExtendFile(fd, 100, 8192, true));
  EXPECT_EQ(FileSize(fd), 8192);
  // 8192 - 3 = 8189 zero bytes follow the original "abc".
  EXPECT_EQ(ReadBack("grow"), "abc" + std::string(8189, '\0'));
  // Nothing to grow over.
  EXPECT_FALSE(FileUtil::ExtendFile(fd, 8192, 8192, true));
  close(fd);
}

// Stand-ins for file systems that lack preallocation modes; they record the
// modes asked for and then let the real call do the work.
std::vector<int> modes_asked;

// Rejects only zero-range, so ExtendFile must fall back to mode 0, which the real fallocate then
// performs.
int NoZeroRange(int fd, int mode, off_t offset, off_t len) {
  modes_asked.push_back(mode);
  if (mode == FALLOC_FL_ZERO_RANGE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return fallocate(fd, mode, offset, len);
}

// Rejects every mode, leaving posix_fallocate as the only route.
int NoFallocate(int, int mode, off_t, off_t) {
  modes_asked.push_back(mode);
  errno = EOPNOTSUPP;
  return -1;
}

// Fails with ENOSPC, which is not EOPNOTSUPP and so must end ExtendFile's attempts.
int DiskFull(int, int mode, off_t, off_t) {
  modes_asked.push_back(mode);
  errno = ENOSPC;
  return -1;
}

TEST_F(FileUtilTest, ExtendFileFallsBack) {
  const std::string path = MakeFile("grow", "");
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  {
    // Without zero-range: plain fallocate, at once from the second call on.
    FileUtilTestPeer peer(NoZeroRange);
    modes_asked.clear();
    EXPECT_TRUE(FileUtil::ExtendFile(fd, 0, 4096, true));
    EXPECT_TRUE(FileUtil::ExtendFile(fd, 4096, 8192, true));
    // The first call asks for zero-range, then 0; with the zero-range flag now cleared, the second
    // asks only for 0.
    EXPECT_EQ(modes_asked, (std::vector<int>{FALLOC_FL_ZERO_RANGE, 0, 0}));
    EXPECT_FALSE(FileUtilTestPeer::zero_range_available());
    EXPECT_TRUE(FileUtilTestPeer::plain_available());
    EXPECT_EQ(FileSize(fd), 8192);
  }
  {
    // Without fallocate at all: posix_fallocate.
    FileUtilTestPeer peer(NoFallocate);
    modes_asked.clear();
    EXPECT_TRUE(FileUtil::ExtendFile(fd, 8192, 12288, true));
    EXPECT_TRUE(FileUtil::ExtendFile(fd, 12288, 16384, true));
    // The first call asks for both modes, clearing both flags; the second goes straight to
    // posix_fallocate and records nothing.
    EXPECT_EQ(modes_asked, (std::vector<int>{FALLOC_FL_ZERO_RANGE, 0}));
    EXPECT_FALSE(FileUtilTestPeer::plain_available());
    EXPECT_EQ(FileSize(fd), 16384);
  }
  {
    // Any other failure is the result, and the mode stays available.
    FileUtilTestPeer peer(DiskFull);
    modes_asked.clear();
    EXPECT_FALSE(FileUtil::ExtendFile(fd, 16384, 20480, true));
    // Zero-range fails with ENOSPC and ExtendFile returns at once, never asking for mode 0.
    EXPECT_EQ(modes_asked, std::vector<int>{FALLOC_FL_ZERO_RANGE});
    EXPECT_TRUE(FileUtilTestPeer::zero_range_available());
  }
  close(fd);
}

}  // namespace
}  // namespace talvenor
