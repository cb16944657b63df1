// Threads the system refuses, through the exported entry points over gRPC
// and over SunRPC, against the loopback storage service: the call that
// needed the thread fails with 7501 and the cause instead of ending the
// host, and once threads are given again a later session, the next
// sbtbackup or the next piece works. The refusals come from a limit on the
// session's thread-start budget (HostSession::budgets), as a process or
// cgroup limit on threads gives them (such limits do not hold for root).

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "open_util/thread/compute_pool.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "open_util/thread/thread_pool.h"
#include "plugins/sbt/host_session_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// What a call whose thread was refused reports after its name.
const char kThreadRefused[] =
    "[kUnknownError]: unable to start a thread: Resource temporarily "
    "unavailable";

class RefusedThreadsTest : public LateCallFixture {
 protected:
  // Backs `data` up as `name` through `session` (database `db_name` in
  // catalog mode) and restores it whole.
  void ExpectBackUpAndRestore(HostSession* session, const std::string& name,
                              const std::string& data,
                              const std::string& db_name = "") {
    ASSERT_EQ(session->Backup(name, kBlockSize, 0, db_name), "") << name;
    ASSERT_EQ(session->WriteAndClose(data, kBlockSize), "") << name;
    std::string restored;
    ASSERT_EQ(session->Restore(name, kBlockSize), "") << name;
    EXPECT_EQ(session->ReadAndClose(kBlockSize, &restored), "") << name;
    EXPECT_TRUE(restored == data) << name << " restores other bytes";
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, RefusedThreadsTest, testing::Bool(),
                         TransportName);

// sbtinit2 starts the worker of its data-view accessor's event driver and,
// over gRPC, the poller of the accessor's channel. Either refused fails
// sbtinit2 with the cause; the session can still be ended, and a session
// started once threads are given again works.
TEST_P(RefusedThreadsTest, RefusedThreadFailsSbtinit2AndALaterSessionWorks) {
  const std::string parms = TransportParms("disable_source_side_dedup=true");
  const std::string trace = dir_.Path("sbtio.log");
  // The event driver's worker first, then (gRPC only) the poller.
  const int starts = GetParam() ? 1 : 2;
  for (int allowed = 0; allowed < starts; ++allowed) {
    SCOPED_TRACE(allowed);
    HostSession session(table_, ctx_size_);
    {
      thread::ScopedRefusalLimit limit(session.budgets().thread_starts,
                                       allowed);
      EXPECT_EQ(session.Start(*server_, trace, parms),
                std::string("sbtinit2: 7501 sbt_init2: creating data view "
                            "accessor error: ") +
                    kThreadRefused);
      EXPECT_EQ(limit.refused(), 1);
    }
    EXPECT_TRUE(session.End());
  }
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, trace, parms), "");
  ExpectBackUpAndRestore(&session, "piece",
                         PseudoRandomBytes(kBlockSize * 3, 1));
  EXPECT_TRUE(session.End());
}

// The first catalog-mode sbtbackup starts the coordinator job through a
// connector with an event driver and a channel of its own. Its worker or
// its poller refused fails that sbtbackup with the cause and keeps no job;
// the next sbtbackup starts the job and backs the piece up.
TEST_P(RefusedThreadsTest,
       RefusedThreadFailsTheJobsStartAndTheNextBackupWorks) {
  const std::string parms =
      CatalogParms("sbt_num_quorvel_job_retries=0", "view", /*with_job=*/true);
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(parms, dir_.Path("sbtio.log")), "");
  for (int allowed = 0; allowed < 2; ++allowed) {
    SCOPED_TRACE(allowed);
    thread::ScopedRefusalLimit limit(session.budgets().thread_starts, allowed);
    EXPECT_EQ(
        session.Backup("piece", kBlockSize, 0, "stdb"),
        std::string("sbtbackup: 7501 sbtbackup error: ") + kThreadRefused);
    EXPECT_EQ(limit.refused(), 1);
  }
  ExpectBackUpAndRestore(&session, "piece",
                         PseudoRandomBytes(kBlockSize * 3, 2), "stdb");
  EXPECT_TRUE(session.End());
}

// A catalog-mode restore reaches the piece's data view through an accessor
// it makes at the restore, with an event driver of its own. Its worker
// refused fails that sbtrestore with the cause; the next one restores the
// piece whole.
TEST_P(RefusedThreadsTest, RefusedThreadFailsACatalogRestoreAndTheNextWorks) {
  const std::string parms = CatalogParms("");
  const std::string data = PseudoRandomBytes(kBlockSize * 3, 4);
  {
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(parms, dir_.Path("sbtio.log")), "");
    ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "stdb"), "");
    ASSERT_EQ(session.WriteAndClose(data, kBlockSize), "");
    EXPECT_TRUE(session.End());
  }
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(parms, dir_.Path("sbtio.log")), "");
  {
    thread::ScopedRefusalLimit limit(session.budgets().thread_starts, 0);
    EXPECT_EQ(session.Restore("piece", kBlockSize),
              std::string("sbtrestore: 7501 sbtrestore: unable to reach the "
                          "data view of file piece, error: ") +
                  kThreadRefused);
    EXPECT_EQ(limit.refused(), 1);
  }
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
  EXPECT_TRUE(session.End());
}

// The first deduplicated block of a process makes the process's pool of
// hashing workers. Its threads refused, the block fails, and with it the
// piece, with the cause; the next piece makes the pool and is written and
// restored whole.
TEST_P(RefusedThreadsTest, RefusedHashingPoolFailsThePieceAndTheNextWorks) {
  {
    const auto starts = std::make_shared<thread::RefusalBudget>();
    thread::ScopedRefusalLimit limit(starts, 0);
    std::shared_ptr<thread::ClosureRunner> pool;
    if (thread::ComputePool(&pool, starts).Ok()) {
      GTEST_SKIP() << "an earlier test of this process made the pool";
    }
  }
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("sbtio.log"), TransportParms()),
            "");
  // Two blocks of 4 MiB.
  const std::string data = PseudoRandomBytes(8 << 20, 3);
  {
    thread::ScopedRefusalLimit limit(session.budgets().thread_starts, 0);
    ASSERT_EQ(session.Backup("refused", kBlockSize, 0), "");
    // The block fails on the accessor's worker; the writes after it may
    // have been taken before the failure was known, the close never.
    const std::string write = session.Write(data, kBlockSize);
    if (!write.empty()) {
      EXPECT_EQ(write,
                std::string("sbtwrite2: 7501 sbtwrite2: Error in writing to "
                            "file refused, error: ") +
                    kThreadRefused);
    }
    EXPECT_EQ(session.Close(),
              std::string("sbtclose2: 7501 sbtclose2: Error in closing file "
                          "refused, error: ") +
                  kThreadRefused);
    EXPECT_GE(limit.refused(), 1);
  }
  EXPECT_EQ(session.Info("refused"), "not found");
  ExpectBackUpAndRestore(&session, "piece", data);
  EXPECT_TRUE(session.End());
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
