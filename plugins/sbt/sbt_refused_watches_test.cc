// A watch of a socket that the system refuses (at the user's limit of epoll
// watches, or out of kernel memory), through the exported entry points,
// against the loopback storage service. Only SunRPC watches its sockets
// with the library's event drivers (gRPC polls its own), so the sessions
// go over SunRPC. The refusals come from a limit on the session's watch
// budget (HostSession::budgets): the kernel's limit holds for all
// processes of a user and cannot be lowered for one test.

#include <string>

#include "gtest/gtest.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "plugins/sbt/host_session_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class RefusedWatchesTest : public PieceNameTest {
 protected:
  // Session settings over SunRPC with one send per call.
  std::string SunRpcOneSendParms() const {
    return "sbt_use_grpc=false,sbt_sunrpc_server_port=" +
           std::to_string(server_->sunrpc_port()) +
           ",sbt_num_rpc_retries=0,sbt_grpc_client_timeout_msecs=10000";
  }
};

// The socket of the storage connection cannot be watched: sbtbackup fails
// at once with 7501 and the cause, naming the server, instead of waiting
// for its deadline; the session goes on, and once watches are given again
// its next sbtbackup backs the piece up and it restores whole.
TEST_F(RefusedWatchesTest, RefusedWatchFailsTheCallWithTheCause) {
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("sbtio.log"),
                          SunRpcOneSendParms() +
                              ",disable_source_side_dedup=true"),
            "");
  {
    thread::ScopedRefusalLimit limit(session.budgets().descriptor_watches, 0);
    EXPECT_EQ(session.Backup("piece", kBlockSize, 0),
              "sbtbackup: 7501 sbtbackup: Error in LookupFileHandle: "
              "[kRetry]: [kTransportError]: unable to watch a descriptor: No "
              "space left on device (server 127.0.0.1:" +
                  std::to_string(server_->sunrpc_port()) + ")");
    EXPECT_GE(limit.refused(), 1);
  }
  const std::string data = PseudoRandomBytes(kBlockSize * 3, 1);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(session.WriteAndClose(data, kBlockSize), "");
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data) << "the piece restores other bytes";
  EXPECT_TRUE(session.End());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
