// Backups and restores that meet failures, through the host interface:
// re-sent writes, failed and cut-off backups that leave no piece, failed
// and short reads, and storage replies that do not decode. Each scenario
// runs the C host program against the loopback storage service running
// in this process, and injects the service's faults.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boost/filesystem.hpp"
#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/backup_restore_fixture_for_test.h"
#include "plugins/sbt/session_error.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

void Touch(const std::string& path) { std::ofstream(path) << ""; }

// The ids of this process's children, running or exited and not yet
// reaped, as the kernel lists them for each of its threads.
std::set<pid_t> Children() {
  std::set<pid_t> children;
  for (const auto& task :
       boost::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path().string() + "/children");
    for (pid_t pid; list >> pid;) children.insert(pid);
  }
  return children;
}

// Makes this process the subreaper of its descendants while it lives (an
// orphan among them becomes its child, not init's). When it goes, however
// the test ends, it reaps the orphans taken in and puts back the setting it
// found.
class ScopedSubreaper {
 public:
  ScopedSubreaper() : children_before_(Children()) {
    prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    made_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ~ScopedSubreaper() {
    ReapTakenIn();
    prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
  }

  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;

  // Whether this process became a subreaper.
  bool made() const { return made_; }

  // Reaps, by id and waiting for each, the children this process did not
  // have when the helper was made: the orphans taken in since (a child the
  // test starts itself is reaped by whoever started it before this runs).
  void ReapTakenIn() const {
    for (const pid_t pid : Children()) {
      if (children_before_.count(pid) == 0) {
        EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
      }
    }
  }

 private:
  const std::set<pid_t> children_before_;
  int was_subreaper_ = 0;
  bool made_ = false;
};

TEST_F(SbtBackupRestoreTest, RetryableWriteFailureIsSentAgain) {
  FaultRule rule;
  rule.set_method("Write");
  rule.set_call(2);
  rule.set_grpc_status(14);  // UNAVAILABLE: re-sent after the pause
  server_->AddFault(rule);
  EXPECT_THAT(Session(BackupCommands("p1", 1 << 20, 6, 3),
                      "disable_source_side_dedup=true"),
              ElementsAreArray(BackedUp(6)));
  EXPECT_THAT(Session(RestoreCommands("p1", 1 << 20, 3)),
              ElementsAreArray(Restored("p1", 6)));
  // Two 4 MiB blocks, the second sent twice.
  EXPECT_EQ(server_->CallsOf("Write").size(), 3u);
}

TEST_F(SbtBackupRestoreTest, FailedBackupLeavesNoPiece) {
  FaultRule rule;
  rule.set_method("Write");
  rule.set_call(2);
  rule.set_storage_error(14);  // out of space: not re-sent
  server_->AddFault(rule);
  const std::vector<std::string> lines = Session(
      {"piece-block-size 1048576", "piece-backup p1", "piece-write 12 1",
       "close", "piece-info p1", "piece-restore p1"},
      "disable_source_side_dedup=true");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "sbtbackup 0 | none");
  // The failure surfaces at a later write or at the close; either way the
  // close fails.
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith(
                         "sbtclose2 -1 | 7501 sbtclose2: Error in closing file "
                         "p1, error: ")));
  EXPECT_THAT(lines, testing::Contains("  item 8 null"));
  EXPECT_THAT(lines.back(), testing::StartsWith("sbtrestore -1 | 7502 "));
  // Neither the piece nor its temporary file is left.
  EXPECT_THAT(Entries(server_->LocalPath("view1")), ElementsAre());
  EXPECT_THAT(Contents(trace_),
              HasSubstr("sbtclose2: removed the incomplete backup file p1"));
}

// Small host blocks hand their bytes to the write pipeline at once: the
// call that completes the first 1000-byte block starts its Write, and the
// calls after it succeed while that Write is unanswered. The Write is held
// (the host pauses after the 100th and after the 199th call) and then fails;
// once it has been answered, the next call reports the failure. With one
// write slot, that is the 200th call when the failure reached the library
// before it; otherwise the 200th call waits for the slot, succeeds and
// sends the second block, and the 201st reports it (the pipeline's own test
// orders both ways exactly). The close fails and the piece goes.
TEST_F(SbtBackupRestoreTest, SmallBlocksReportAFailedWriteAtTheNextCall) {
  FaultRule rule;
  rule.set_method("Write");
  rule.set_call(1);
  rule.set_hold(true);
  rule.set_storage_error(14);  // out of space: not re-sent
  server_->AddFault(rule);
  const std::string first_block = dir_.Path("first_block");
  const std::string go = dir_.Path("go");
  const std::string second_block = dir_.Path("second_block");
  const std::string answered = dir_.Path("answered");
  std::atomic<bool> host_done{false};
  std::vector<std::string> lines;
  std::thread host([&] {
    lines = Session({"piece-block-size 10", "piece-backup p1",
                     "piece-write 100 1", "touch " + first_block,
                     "wait-file " + go, "piece-write 99 1 100",
                     "touch " + second_block, "wait-file " + answered,
                     "piece-write 301 1 199", "close"},
                    "disable_source_side_dedup=true,sbt_max_write_size=1000,"
                    "sbt_max_pending_writes=1");
    host_done = true;
  });
  // Whether the host reached `marker` (false when it ended before).
  auto reached = [&](const std::string& marker) {
    thread::WaitUntil([&] { return host_done || Exists(marker); });
    return Exists(marker);
  };
  const bool first_sent =
      reached(first_block) && server_->WaitForHeld(1, std::chrono::seconds(60));
  Touch(go);
  const bool second_reached = reached(second_block);
  const int held_before_second = server_->faults()->num_held();
  server_->ReleaseHeld();
  thread::WaitUntil(
      [&] { return host_done || !server_->CallsOf("Write").empty(); });
  Touch(answered);
  host.join();

  EXPECT_TRUE(first_sent) << "no Write held after the first block";
  EXPECT_TRUE(second_reached);
  // The second block starts with its last byte, not before.
  EXPECT_EQ(held_before_second, 1);
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "sbtbackup 0 | none");
  EXPECT_EQ(lines[1], "wrote 100 of 100");
  EXPECT_EQ(lines[2], "wrote 99 of 99");
  EXPECT_THAT(lines[3], testing::AnyOf("wrote 0 of 301", "wrote 1 of 301"));
  EXPECT_THAT(lines[4], testing::StartsWith(
                            "sbtwrite2 -1 | 7501 sbtwrite2: Error in writing "
                            "to file p1, error: "));
  EXPECT_THAT(lines[5], testing::StartsWith(
                            "sbtclose2 -1 | 7501 sbtclose2: Error in closing "
                            "file p1, error: "));
  // The second block went out only from a call that waited for the slot.
  const std::vector<loopback_storage::CallRecord> writes =
      server_->CallsOf("Write");
  ASSERT_EQ(writes.size(), lines[3] == "wrote 1 of 301" ? 2u : 1u);
  EXPECT_EQ(writes[0].request_data_bytes, 1000);
  EXPECT_EQ(
      writes[0].response_as<bridge::ddw_portal::stub::WriteResult>()
          ->error()
          .type(),
      14);
  EXPECT_THAT(Entries(server_->LocalPath("view1")), ElementsAre());
}

// The piece was created, but looking it up failed: the empty piece goes,
// so that a later backup of the name is not refused as existing.
TEST_F(SbtBackupRestoreTest, PieceCreatedButNotOpenedIsRemoved) {
  FaultRule rule;
  rule.set_method("LookupFileHandle");
  // After the lookups of the mount path and of the piece's name (free):
  // the new piece's.
  rule.set_call(3);
  rule.set_storage_error(14);
  server_->AddFault(rule);
  const std::vector<std::string> lines = Session({"piece-backup p1"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith(
                            "sbtbackup -1 | 7501 sbtbackup: Error in opening "
                            "file p1, error: "));
  EXPECT_EQ(server_->CallsOf("CreateFile").size(), 1u);
  EXPECT_THAT(Entries(server_->LocalPath("view1")), ElementsAre());
  EXPECT_THAT(Contents(trace_),
              HasSubstr("Removed the temporary file p1."));
  EXPECT_THAT(Session(BackupCommands("p1", 512, 1, 1)),
              ElementsAreArray(BackedUp(1)));
}

// Once an sbtwrite2 of a backup has failed, the host has gone on without
// that block, whatever the cause: a parent process that exited (the next
// sbtwrite2 gets 7501 "parent process id changed.") or a bad argument (a
// null buffer, after which the writes go on). The piece's sbtclose2 fails
// naming that failure, and nothing gets the piece's name: it is not listed,
// not restored, and its temporary file goes; in catalog mode it has no
// catalog record and no metadata marker either. Over gRPC and SunRPC. The
// host program whose parent exits is started through a stand-in parent
// that ends when told; this process, made a subreaper, takes the orphan in
// and reaps it.
TEST_F(SbtBackupRestoreTest, CloseAfterAFailedWriteKeepsNoPiece) {
  StartServerWithSunRpc();
  ASSERT_TRUE(server_->CreateView("cat").Ok());
  const ScopedSubreaper subreaper;
  ASSERT_TRUE(subreaper.made());
  const std::string sunrpc = "sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                             std::to_string(server_->sunrpc_port());
  const std::string catalog =
      "catalog_view=cat,sbt_disable_externally_triggered_backup=true";
  const struct {
    const char* label;
    std::string extra;
  } kModes[] = {
      {"plain_grpc", ""},
      {"plain_sunrpc", sunrpc},
      {"catalog_grpc", catalog},
      {"catalog_sunrpc", catalog + "," + sunrpc},
  };
  const std::string parent_exited = "sbtwrite2: parent process id changed.";
  const std::string null_buffer = "sbtwrite2: input data buffer is null.";
  const struct {
    const char* label;
    bool parent_exits;
    std::string refused;
    // What the 100 writes after the failure print.
    std::vector<std::string> after;
  } kCauses[] = {
      {"parent",
       true,
       parent_exited,
       {"parent changed", "wrote 0 of 100",
        "sbtwrite2 -1 | 7501 " + parent_exited}},
      {"null",
       false,
       null_buffer,
       {"sbtwrite2 -1 | 7501 " + null_buffer, "wrote 100 of 100"}},
  };
  for (const auto& mode : kModes) {
    for (const auto& cause : kCauses) {
      const std::string name = std::string(cause.label) + "_" + mode.label;
      SCOPED_TRACE(name);
      std::vector<std::string> commands = {"alarm 60"};
      if (cause.parent_exits) commands.push_back("stand-in-parent");
      commands.insert(
          commands.end(),
          {"trace " + trace_, "init2 " + Parms(mode.extra),
           "piece-block-size 65536", "piece-backup " + name, "piece-write 10 1",
           cause.parent_exits ? "lose-parent" : "write-null",
           "piece-write 100 1 10", "close", "piece-info " + name,
           "piece-restore " + name, "end"});
      const std::vector<std::string> lines =
          Lines(RunHost(commands, dir_.Path("host_stderr.log")));
      // The host program, which became this process's child.
      subreaper.ReapTakenIn();
      std::vector<std::string> expected = {
          "sbtinit2 0 | none", "init2 output 9999", "sbtbackup 0 | none",
          "wrote 10 of 10"};
      expected.insert(expected.end(), cause.after.begin(), cause.after.end());
      expected.insert(expected.end(),
                      {"sbtclose2 -1 | 7501 sbtclose2: Error in closing file " +
                           name + ", error: " + cause.refused,
                       "sbtinfo2 0 | none", "  item 1 " + name, "  item 8 null",
                       "  item 9999 null"});
      ASSERT_EQ(lines.size(), expected.size() + 2)
          << testing::PrintToString(lines);
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 2),
                expected);
      EXPECT_THAT(lines[lines.size() - 2],
                  testing::StartsWith("sbtrestore -1 | 7502 "));
      EXPECT_EQ(lines.back(), "sbtend 0 | none");
      for (const char* dir : {"view1", "view1/.sbt_metadata_dir/STDB", "cat"}) {
        for (const std::string& entry : Entries(server_->LocalPath(dir))) {
          EXPECT_NE(entry.rfind(name, 0), 0u) << dir << "/" << entry;
        }
      }
    }
  }
}

// A SunRPC Write that fails, whether the service answers a failure status
// or a reply that does not decode: sbtclose2's text names the server the
// write went to, kept by the host's 160-byte cut behind the longest piece
// name.
TEST_F(SbtBackupRestoreTest, FailedSunRpcWriteNamesTheServerAtClose) {
  StartServerWithSunRpc();
  const std::string port = std::to_string(server_->sunrpc_port());
  const std::string server = " (server 127.0.0.1:" + port + ")";
  const std::string parms =
      "sbt_num_rpc_retries=0,sbt_use_grpc=false,sbt_sunrpc_server_port=" + port;
  const struct {
    const char* what;
    int32_t protorpc_status;  // 0: the reply does not decode
    std::string cause;
  } rows[] = {
      {"service error", 3, "[kServiceError]: injected"},
      {"method error", 4, "[kMethodError]: injected"},
      {"undecodable", 0,
       "[kTransportError]: Parsing of result protobuf failed."},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name =
        std::string(kMaxFinishedNameBytes - 1, 'p') + std::to_string(++number);
    FaultRule rule;
    rule.set_method("Write");
    rule.set_call(server_->CallsOf("Write").size() + 1);
    rule.set_times(-1);
    if (row.protorpc_status != 0) {
      rule.set_protorpc_status(row.protorpc_status);
      rule.set_error_detail("injected");
    } else {
      rule.set_reply_bytes(std::string(6, '\xff'));
    }
    server_->AddFault(rule);
    const std::vector<std::string> lines =
        Session(BackupCommands(name, 65536, 1, 1), parms);
    server_->faults()->ClearRules();
    ASSERT_FALSE(lines.empty());
    const std::string& closed = lines.back();
    const std::string prefix = "sbtclose2 -1 | 7501 ";
    ASSERT_EQ(closed.rfind(prefix, 0), 0u) << closed;
    // Cut, so it ends with a line feed, which the host program prints as
    // "\n".
    std::string host_text = closed.substr(prefix.size());
    ASSERT_THAT(host_text, testing::EndsWith("\\n"));
    host_text.replace(host_text.size() - 2, 2, "\n");
    EXPECT_EQ(host_text.size(), kErrorLen);
    EXPECT_THAT(host_text, testing::EndsWith(server + "\n"));
    EXPECT_THAT(Contents(trace_), HasSubstr(row.cause + server));
  }
}

TEST_F(SbtBackupRestoreTest, UnclosedBackupIsRemovedAtSessionEnd) {
  EXPECT_THAT(Session({"piece-block-size 4096", "piece-backup p1",
                       "piece-write 100 1"}),
              ElementsAre("sbtbackup 0 | none", "wrote 100 of 100"));
  EXPECT_THAT(Entries(server_->LocalPath("view1")), ElementsAre());
  EXPECT_THAT(Contents(trace_),
              HasSubstr("sbtend: removed the incomplete backup file p1"));
  EXPECT_THAT(Session({"piece-info p1"}),
              ElementsAre("sbtinfo2 0 | none", "  item 1 p1", "  item 8 null",
                          "  item 9999 null"));
}

// The service goes away in the middle of a backup (its Writes are held,
// then it stops): the close fails, and so does the clean-up, which cannot
// reach the service. Started again on the same files, the service holds no
// partial piece under the piece's name: the piece is reported missing, and
// a new backup of the name succeeds although the old attempt's file is
// still there.
TEST_F(SbtBackupRestoreTest, PieceCutOffByAServiceStopIsNeverListed) {
  StartServerOnOwnRoot();
  FaultRule hold;
  hold.set_method("Write");
  hold.set_call(3);  // two plain 4 MiB blocks in
  hold.set_times(-1);
  hold.set_hold(true);
  server_->AddFault(hold);
  const std::vector<std::string> commands = {"piece-block-size 262144",
                                             "piece-backup p1",
                                             "piece-write 100 1", "close"};
  const std::string extra =
      "sbt_num_rpc_retries=0,disable_source_side_dedup=true";
  std::vector<std::string> lines;
  std::thread host([&] { lines = Session(commands, extra); });
  const bool held = server_->WaitForHeld(1, std::chrono::seconds(60));
  server_->Stop();
  host.join();
  ASSERT_TRUE(held);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sbtbackup 0 | none");
  EXPECT_THAT(lines.back(),
              testing::StartsWith("sbtclose2 -1 | 7501 sbtclose2: Error in "
                                  "closing file p1, error: "));
  EXPECT_THAT(Contents(trace_),
              HasSubstr("sbtclose2: unable to remove the incomplete backup "
                        "file p1, error: "));
  // What the failed backup left: its file under a temporary name only.
  const std::vector<std::string> left = Entries(server_->LocalPath("view1"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], testing::MatchesRegex("p1\\. *[0-9]+\\.tmp"));
  EXPECT_GE(FileSize(server_->LocalPath("view1/" + left[0])), 4 << 20);

  RestartServer();
  EXPECT_THAT(Session({"piece-info p1 " + left[0]}),
              ElementsAre("sbtinfo2 0 | none", "  item 1 p1", "  item 8 null",
                          "  item 1 " + left[0], "  item 8 null",
                          "  item 9999 null"));
  EXPECT_THAT(Session(BackupCommands("p1", 262144, 100, 2)),
              ElementsAreArray(BackedUp(100)));
  EXPECT_THAT(Session(RestoreCommands("p1", 262144, 2)),
              ElementsAreArray(Restored("p1", 100)));
  EXPECT_EQ(FileSize(PiecePath("p1")), int64_t{100} * 262144);
}

TEST_F(SbtBackupRestoreTest, ShortLastBlockFailsTheRestore) {
  EXPECT_THAT(Session(BackupCommands("p1", 1000, 3, 1)),
              ElementsAreArray(BackedUp(3)));
  // Read back in blocks of 2000 bytes: the second would be half a block.
  const std::vector<std::string> lines =
      Session({"piece-block-size 2000", "piece-restore p1", "piece-read 1",
               "piece-read 1", "close"});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "sbtrestore 0 | none");
  EXPECT_THAT(lines[1], testing::StartsWith("read 1 "));
  EXPECT_THAT(lines[2], HasSubstr("sbtread2 -1 | 7501 sbtread2: file p1 ends "
                                  "with a short block of 1000 bytes"));
  EXPECT_EQ(lines[3], "read 0 mismatched 0");
  EXPECT_THAT(lines[4], testing::StartsWith("sbtread2 -1 | 7501 "));
  EXPECT_THAT(lines[5], testing::StartsWith("sbtclose2 0 | 7501 "));
}

TEST_F(SbtBackupRestoreTest, FailedReadFailsEveryLaterRead) {
  EXPECT_THAT(Session(BackupCommands("p1", 1 << 20, 4, 1)),
              ElementsAreArray(BackedUp(4)));
  struct Fault {
    std::string what;
    FaultRule rule;
  };
  std::vector<Fault> faults(2);
  faults[0].what = "failed read";
  faults[0].rule.set_storage_error(14);
  faults[1].what = "short read";
  faults[1].rule.set_read_length_delta(-100);
  for (Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    // Every Read call from the second to reach the service on: the calls
    // of the first blocks travel together, so which block it carries may
    // vary; reads the previous row's restore had sent ahead may still
    // reach the service after its host is gone, and take call numbers of
    // this row's.
    fault.rule.set_method("Read");
    fault.rule.set_call(server_->faults()->Received("Read") + 2);
    fault.rule.set_times(-1);
    server_->AddFault(fault.rule);
    const std::vector<std::string> lines =
        Session({"piece-block-size 1048576", "piece-restore p1", "piece-read 1",
                 "piece-read 1", "piece-read 1", "close"});
    server_->faults()->ClearRules();
    // The first piece-read reads the blocks before the failed one (which
    // block it is depends on the order the calls reach the service), then
    // fails; every later read fails at once.
    ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "sbtrestore 0 | none");
    EXPECT_THAT(lines[1], testing::MatchesRegex("read [0-3] mismatched 0"));
    EXPECT_THAT(lines[2], testing::StartsWith(
                              "sbtread2 -1 | 7501 sbtread2: Error in reading "
                              "file p1, error: "));
    for (int k : {3, 5}) {
      EXPECT_EQ(lines[k], "read 0 mismatched 0");
      EXPECT_THAT(lines[k + 1],
                  testing::StartsWith("sbtread2 -1 | 7501 sbtread2: "));
    }
    EXPECT_THAT(lines[7], testing::StartsWith("sbtclose2 0 | 7501 "));
  }
}

// A storage service whose replies do not decode, or whose lookup reply
// lacks the file's handle, never makes a call report success: no backup is
// reported done with a piece of 0 bytes, no piece that was never written is
// reported found, no removal is reported done while the piece stays. (No
// re-sends, so that no 5 s pause passes in the host.)
class SbtUndecodableReplyTest : public SbtBackupRestoreTest {
 protected:
  static constexpr char kNoRetries[] = "sbt_num_rpc_retries=0";

  // From the next call of `method` on, every reply is `bytes`.
  void ReplaceReplies(const std::string& method, const std::string& bytes) {
    FaultRule rule;
    rule.set_method(method);
    rule.set_call(server_->CallsOf(method).size() + 1);
    rule.set_times(-1);
    rule.set_reply_bytes(bytes);
    server_->AddFault(rule);
  }

  const std::string undecodable_ = std::string(6, '\xff');
};

TEST_F(SbtUndecodableReplyTest, WritesThatDoNotDecodeFailTheBackup) {
  // Hashes first (deduplicated) and plain writes alike.
  const struct {
    const char* piece;
    const char* dedup;
  } cases[] = {{"hashed", "disable_source_side_dedup=false"},
               {"plain", "disable_source_side_dedup=true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    server_->faults()->ClearRules();
    ReplaceReplies("Write", undecodable_);
    const std::vector<std::string> lines =
        Session(BackupCommands(c.piece, 1 << 20, 6, 1),
                std::string(kNoRetries) + "," + c.dedup);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "sbtbackup 0 | none");
    // The failure surfaces at a write or at the close; the close fails.
    EXPECT_THAT(lines.back(),
                testing::StartsWith("sbtclose2 -1 | 7501 sbtclose2: "));
    EXPECT_FALSE(Exists(PiecePath(c.piece)));
    server_->faults()->ClearRules();
    EXPECT_THAT(Session({std::string("piece-info ") + c.piece}, kNoRetries),
                ElementsAre("sbtinfo2 0 | none",
                            std::string("  item 1 ") + c.piece,
                            "  item 8 null", "  item 9999 null"));
  }
}

TEST_F(SbtUndecodableReplyTest, MalformedLookupRepliesNeverReportAPiece) {
  // The piece is not there; the service's lookup replies say "success"
  // without a handle, or do not decode.
  for (const std::string& reply : {std::string(), undecodable_}) {
    SCOPED_TRACE(reply.empty() ? "no handle" : "undecodable");
    server_->faults()->ClearRules();
    ReplaceReplies("LookupFileHandle", reply);
    const std::vector<std::string> lines =
        Session({"piece-info p1"}, kNoRetries);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines, Not(testing::Contains("  item 2 1")));
    EXPECT_THAT(lines[0], testing::StartsWith("sbtinfo2 -1 | 7501 sbtinfo2: "));
  }
}

TEST_F(SbtUndecodableReplyTest, RemovalFailsWhenItsReplyDoesNotDecode) {
  EXPECT_THAT(Session(BackupCommands("p1", 512, 1, 1)),
              ElementsAreArray(BackedUp(1)));
  ReplaceReplies("RemoveFile", undecodable_);
  const std::vector<std::string> lines =
      Session({"piece-remove p1"}, kNoRetries);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("sbtremove2 -1 | 7501 "));
  EXPECT_TRUE(Exists(PiecePath("p1")));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
