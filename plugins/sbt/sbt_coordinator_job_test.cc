// The coordinator job of catalog-mode sessions through the host interface:
// each scenario runs the C host program (plugins_sbt_test_host) against the
// loopback storage service of this process, whose coordinator (reached
// through the storage service's forwarding service) keeps the jobs the
// sessions start. The service's data view is "data", its catalog view
// "cat1".

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/base/error.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "plugins/sbt/utf8_util.h"
#include "quorvel/api/quorvel_external.pb.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using loopback_storage::JobRecord;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kStart[] = "Proxy/StartExternallyTriggeredBackup";

class SbtCoordinatorJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {"data", "cat1"};
    options.sunrpc_port = 0;
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    trace_ = dir_.Path("sbtio.log");
  }

  // A catalog-mode session's parameters with the coordinator job: data
  // view `data_view` (or the mount path `mount_path`), catalog view cat1,
  // a keep-alive every second.
  std::string Parms(const std::string& extra = "") const {
    return "vips=127.0.0.1,sbt_server_port=" + std::to_string(server_->port()) +
           ",catalog_view=cat1,sbt_quorvel_keep_alive_seconds=1" +
           (extra.find("mount_path=") == std::string::npos ? ",data_view=data"
                                                           : "") +
           extra;
  }

  // Runs the host with `commands` between "trace"/"init2" and "end";
  // returns the lines after sbtinit2's two, without sbtend's.
  std::vector<std::string> Session(const std::vector<std::string>& commands,
                                   const std::string& parms) {
    std::vector<std::string> all = {"alarm 60", "trace " + trace_,
                                    "init2 " + parms};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("end");
    return SessionBody(RunTestHost(all));
  }

  std::string Local(const std::string& relative) const {
    return server_->LocalPath(relative);
  }
  bool Exists(const std::string& relative) const {
    return boost::filesystem::exists(Local(relative));
  }

  // The keep-alives of `job` that report a piece (verbose 1).
  static std::vector<std::string> Reports(const JobRecord& job) {
    std::vector<std::string> reports;
    for (const auto& keep_alive : job.keep_alives) {
      if (keep_alive.first != 0) reports.push_back(keep_alive.second);
    }
    return reports;
  }

  TempDirForTest dir_;
  std::unique_ptr<LoopbackStorageServer> server_;
  std::string trace_;
};

// The report text of piece `name` from this machine.
std::string WroteFile(const std::string& name) {
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  return "Wrote file " + name + (host[0] == '\0' ? "" : " from ") + host;
}

TEST_F(SbtCoordinatorJobTest, PiecesOfASessionGoToOneJobsSnapshotView) {
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-write 2 7", "close", "piece-backup p2",
               "piece-write 3 8", "close"},
              Parms()),
      ElementsAre("sbtbackup 0 | none", "wrote 2 of 2", "sbtclose2 0 | none",
                  "sbtbackup 0 | none", "wrote 3 of 3", "sbtclose2 0 | none"));
  ASSERT_EQ(server_->CallsOf(kStart).size(), 1u);
  const std::vector<JobRecord> jobs = server_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const JobRecord& job = jobs[0];
  EXPECT_EQ(job.view_name, "data");
  EXPECT_EQ(job.tag, "STDB");
  EXPECT_EQ(job.catalog_view, "cat1");
  EXPECT_TRUE(job.ended);
  EXPECT_FALSE(job.backup_error) << job.error_msg;
  EXPECT_THAT(Reports(job), ElementsAre(WroteFile("p1"), WroteFile("p2")));

  // The pieces and their markers are in the snapshot view, not the live
  // view; the records name the snapshot view.
  const std::string& snapshot = job.snapshot_view_name;
  EXPECT_EQ(snapshot, "data_snapshot_" + std::to_string(job.job_id));
  for (const char* piece : {"p1", "p2"}) {
    EXPECT_TRUE(Exists(snapshot + "/" + piece)) << piece;
    EXPECT_TRUE(Exists(snapshot + "/.sbt_metadata_dir_for_et/STDB/" + piece))
        << piece;
    EXPECT_FALSE(Exists(std::string("data/") + piece)) << piece;
    EXPECT_THAT(Contents(Local(std::string("cat1/") + piece)),
                HasSubstr("mount_path: \"dummy_vip:/" + snapshot + "\""));
  }
  const std::string trace = Contents(trace_);
  EXPECT_THAT(trace, HasSubstr("Fetching the view from Quorvel."));
  EXPECT_THAT(trace, HasSubstr("Fetched snapshot view: " + snapshot));

  // A restore finds the piece through its record, in the snapshot view, and
  // starts no job.
  EXPECT_THAT(Session({"piece-restore p2", "piece-read 8", "close"}, Parms()),
              ElementsAre("sbtrestore 0 | none", "read 3 mismatched 0",
                          "sbtread2 -1 | 7504 sbtread2: end of file p2",
                          "sbtclose2 0 | 7504 sbtread2: end of file p2"));
  EXPECT_EQ(server_->Jobs().size(), 1u);
}

TEST_F(SbtCoordinatorJobTest, SessionsWithoutAJobStartNone) {
  // The coordinator disabled: pieces in the live view, markers under
  // sbt_metadata_dir.
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-write 1 7", "close"},
              Parms(",sbt_disable_externally_triggered_backup=true")),
      ElementsAre("sbtbackup 0 | none", "wrote 1 of 1", "sbtclose2 0 | none"));
  EXPECT_TRUE(Exists("data/p1"));
  EXPECT_TRUE(Exists("data/.sbt_metadata_dir/STDB/p1"));
  // Restoring, listing and removing only.
  EXPECT_THAT(Session({"piece-restore p1", "piece-read 7 1", "close",
                       "piece-info p1", "piece-remove p1"},
                      Parms()),
              testing::Contains("sbtremove2 0 | none"));
  EXPECT_TRUE(server_->CallsOf(kStart).empty());
  EXPECT_TRUE(server_->Jobs().empty());
}

// A mount path below the view cannot become a snapshot view's: refused
// before any job starts, nothing created.
TEST_F(SbtCoordinatorJobTest, SubdirectoryMountPathIsRefused) {
  boost::filesystem::create_directories(Local("data/sub"));
  EXPECT_THAT(
      Session({"piece-backup p1"},
              Parms(",mount_path=" + server_->MountPath("data") + "/sub")),
      ElementsAre("sbtbackup -1 | 7501 sbtbackup: subdir is not supported if "
                  "using quorvel."));
  EXPECT_TRUE(server_->CallsOf(kStart).empty());
  EXPECT_FALSE(Exists("cat1/p1"));
  EXPECT_FALSE(Exists("data/sub/p1"));
}

// A refused start fails the backup and creates nothing; the connector is
// not kept, so the session's next backup starts the job again (and never
// writes into the live view), and sbtend ends only the job that started.
TEST_F(SbtCoordinatorJobTest, RefusedStartIsTriedAgainByTheNextBackup) {
  FaultRule refuse;
  refuse.set_method(kStart);
  refuse.set_call(1);
  refuse.set_coordinator_error(5);
  refuse.set_error_detail("not now");
  server_->AddFault(refuse);
  const std::vector<std::string> lines = Session(
      {"piece-backup p1", "piece-backup p1", "piece-write 1 7", "close"},
      Parms(",sbt_num_quorvel_job_retries=0"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("sbtbackup -1 | 7501 sbtbackup error: "));
  EXPECT_THAT(lines[0], HasSubstr("not now"));
  EXPECT_EQ(lines[1], "sbtbackup 0 | none");
  EXPECT_EQ(server_->CallsOf(kStart).size(), 2u);
  const std::vector<JobRecord> jobs = server_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].ended);
  EXPECT_FALSE(jobs[0].backup_error) << jobs[0].error_msg;
  EXPECT_FALSE(Exists("data/p1"));
  EXPECT_TRUE(Exists(jobs[0].snapshot_view_name + "/p1"));
  EXPECT_THAT(Contents(trace_),
              testing::Not(HasSubstr("sbtend: ending the backup with error")));
}

// The storage calls' transport: a session reaches the coordinator through
// the storage service's forwarding service either way.
class SbtCoordinatorJobTransportTest
    : public SbtCoordinatorJobTest,
      public testing::WithParamInterface<bool> {
 protected:
  // Parms() over the transport of the test's parameter (true: gRPC).
  std::string TransportParms() const {
    return GetParam() ? Parms()
                      : Parms(",sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                              std::to_string(server_->sunrpc_port()));
  }
};

// The job ends with the session's outcome as sbtend finds it: a failure
// stored by the session's last call, or a backup piece the host never
// closed, makes it a failed backup, whose end carries the failure's text; a
// restore's end of file does not, nor does a failure a later call of the
// session got past: the end of a job that did not fail carries no text.
TEST_P(SbtCoordinatorJobTransportTest, JobEndsWithTheSessionsOutcome) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    bool backup_error;
    const char* error_msg;
    size_t reports;
  };
  const Case kCases[] = {
      {"closed piece",
       {"piece-backup p1", "piece-write 1 7", "close"},
       false,
       "",
       1},
      {"failed call last",
       {"piece-backup p1", "piece-write 1 7", "close", "piece-info ../x"},
       true,
       "sbtinfo2: Error in looking for files",
       1},
      {"piece never closed",
       {"piece-backup p1", "piece-write 1 7"},
       true,
       "sbtend: the backup file p1 was not closed; it is incomplete.",
       0},
      {"read to the end",
       {"piece-backup p1", "piece-write 1 7", "close", "piece-restore p1",
        "piece-read 7"},
       false,
       "",
       1},
      {"failed call before a closed piece",
       {"piece-info ../x", "piece-backup p1", "piece-write 1 7", "close"},
       false,
       "",
       1},
      {"missing piece before a closed piece",
       {"piece-restore absent", "piece-backup p1", "piece-write 1 7", "close"},
       false,
       "",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t before = server_->Jobs().size();
    Session(c.commands, TransportParms());
    const std::vector<JobRecord> jobs = server_->Jobs();
    ASSERT_EQ(jobs.size(), before + 1);
    const JobRecord& job = jobs.back();
    EXPECT_TRUE(job.ended);
    EXPECT_EQ(job.backup_error, c.backup_error);
    if (c.backup_error) {
      EXPECT_THAT(job.error_msg, StartsWith(c.error_msg));
    } else {
      EXPECT_EQ(job.error_msg, "");
    }
    EXPECT_EQ(Reports(job).size(), c.reports);
    // The next case backs up p1 again.
    for (const std::string& dir :
         {std::string("cat1/p1"), job.snapshot_view_name}) {
      boost::filesystem::remove_all(Local(dir));
    }
  }
  // The forwarding service received what the coordinator recorded.
  const auto ends = server_->CallsOf("Proxy/EndExternallyTriggeredBackup");
  ASSERT_EQ(ends.size(), std::size(kCases));
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    const auto* end =
        ends[i].request_as<quorvel::api::EndExternallyTriggeredBackupArg>();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->backup_error(), kCases[i].backup_error);
    EXPECT_EQ(end->error_msg().empty(), !kCases[i].backup_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SbtCoordinatorJobTransportTest,
                         testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Grpc" : "SunRpc";
                         });

// Whatever number the coordinator gives the job it started, 0 included,
// sbtend ends that job: one end request naming it.
TEST_F(SbtCoordinatorJobTest, JobNumberedZeroIsEndedAtSessionEnd) {
  FaultRule zero;
  zero.set_method(kStart);
  zero.set_call(1);
  zero.set_job_id(0);
  server_->AddFault(zero);
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-write 1 7", "close"}, Parms()),
      ElementsAre("sbtbackup 0 | none", "wrote 1 of 1", "sbtclose2 0 | none"));
  const std::vector<JobRecord> jobs = server_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job_id, 0);
  EXPECT_TRUE(jobs[0].ended);
  EXPECT_FALSE(jobs[0].backup_error) << jobs[0].error_msg;
  EXPECT_TRUE(Exists(jobs[0].snapshot_view_name + "/p1"));
  const auto ends = server_->CallsOf("Proxy/EndExternallyTriggeredBackup");
  ASSERT_EQ(ends.size(), 1u);
  const auto* end =
      ends[0].request_as<quorvel::api::EndExternallyTriggeredBackupArg>();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->job_id(), 0);
  EXPECT_EQ(end->session_id(), jobs[0].session_id);
}

// Outside text that is not valid UTF-8 reaches the coordinator made valid:
// the start succeeds at its first attempt.
TEST_F(SbtCoordinatorJobTest, InvalidUtf8NamesReachTheJobAsValidText) {
  EXPECT_THAT(
      Session({"piece-db-name db\xff", "piece-backup p\xfe", "piece-write 1 7",
               "close"},
              Parms()),
      ElementsAre("sbtbackup 0 | none", "wrote 1 of 1", "sbtclose2 0 | none"));
  EXPECT_EQ(server_->CallsOf(kStart).size(), 1u);
  const std::vector<JobRecord> jobs = server_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].tag, ToValidUtf8("DB\xff"));
  EXPECT_THAT(Reports(jobs[0]), ElementsAre(ToValidUtf8(WroteFile("p\xfe"))));
  EXPECT_TRUE(jobs[0].ended);
  EXPECT_FALSE(jobs[0].backup_error);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
