// Memory the system refuses, through the exported entry points against the
// loopback storage service: the host's block is copied into memory of the
// library's own before sbtwrite2 returns, and a copy the system has no
// memory for fails that sbtwrite2 (and the piece) with the cause instead
// of ending the host. The refusal comes from a limit on the process's
// address space, as `ulimit -v` sets one for a database's processes.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "plugins/sbt/host_session_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Lowers the process's address-space limit to what it maps now plus
// `headroom` bytes, and puts the limit back when it goes. In between, an
// allocation that would map more is refused: malloc returns null.
class ScopedAddressSpaceHeadroom {
 public:
  explicit ScopedAddressSpaceHeadroom(int64_t headroom) {
    int64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    getrlimit(RLIMIT_AS, &old_);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(pages * getpagesize() + headroom);
    set_ = pages > 0 && limit.rlim_cur < old_.rlim_cur &&
           setrlimit(RLIMIT_AS, &limit) == 0;
  }
  ~ScopedAddressSpaceHeadroom() {
    if (set_) setrlimit(RLIMIT_AS, &old_);
  }

  ScopedAddressSpaceHeadroom(const ScopedAddressSpaceHeadroom&) = delete;
  ScopedAddressSpaceHeadroom& operator=(const ScopedAddressSpaceHeadroom&) =
      delete;

  bool set() const { return set_; }

 private:
  rlimit old_;
  bool set_ = false;
};

class RefusedMemoryTest : public PieceNameTest {};

// A host block of 512 MiB whose copy the system refuses: that sbtwrite2
// fails with the cause, the close fails and keeps no piece, and the
// session goes on: the next piece is written and restored whole.
TEST_F(RefusedMemoryTest, RefusedCopyOfABlockFailsTheWriteNotTheHost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator reports a refused allocation "
                  "and ends the process";
#endif
  constexpr size_t kLargeBlock = size_t{512} << 20;
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("sbtio.log")), "");
  ASSERT_EQ(session.Backup("large", kLargeBlock, 0), "");
  // The host's block, made before the limit.
  std::string block(kLargeBlock, 'x');
  std::string written;
  {
    // Room for what the process's other threads allocate meanwhile, not
    // for the block's copy.
    ScopedAddressSpaceHeadroom limit(int64_t{128} << 20);
    ASSERT_TRUE(limit.set());
    written = session.Write(std::move(block), kLargeBlock);
  }
  const std::string cause =
      "[kUnknownError]: no memory for a copy of the block (536870912 bytes)";
  EXPECT_EQ(written,
            "sbtwrite2: 7501 sbtwrite2: Error in writing to file large, "
            "error: " + cause);
  EXPECT_EQ(session.Close(),
            "sbtclose2: 7501 sbtclose2: Error in closing file large, error: " +
                cause);
  EXPECT_EQ(session.Info("large"), "not found");

  const std::string data = PseudoRandomBytes(kBlockSize * 3, 1);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(session.WriteAndClose(data, kBlockSize), "");
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
  EXPECT_TRUE(session.End());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
