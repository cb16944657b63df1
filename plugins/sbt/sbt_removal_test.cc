// Removals of backup pieces through the exported entry points, over gRPC
// and over SunRPC, against the loopback storage service: each removal goes
// under its name's claim, found by a lookup of its file however its folder
// changes, and aged against a probe of the removal's own; a service out of
// space, or a file system that is full, is emptied without a claim; a send the service answered releases the claim and one it did not
// keeps it until stale; a claim's create that goes unanswered costs one
// call's sends; a name claimed by another is refused with when its claim
// turns stale; and removals of many names run in flight together, no more
// than the session allows.

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/claim_calls.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/service_clock_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The claim of "piece", in the folder of claims of its directory.
const char kClaim[] = "piece.0000000000000000.tmp";

// What sbtremove2 of "piece" returns while a live claim holds the name.
const char kClaimedPieceRegex[] =
    "sbtremove2: 7501 Error in removing files, error: \\[kExists\\]: "
    "Claimed until [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
    "UTC \\(service clock\\) by \\.sbt_claims/"
    "piece\\.0000000000000000\\.tmp";

// What the trace says of a claim kept because a send went unanswered.
const char kMayStillBeCarriedOut[] = "may still be carried out";

// A claim life short enough for a test to wait it out.
constexpr int64_t kShortLifeUsecs = 1000000;

class RemovalTest : public LateCallFixture {
 protected:
  // Sends of `method` that have reached the service so far, answered or
  // not.
  int64_t Received(const std::string& method) const {
    return server_->faults()->Received(method);
  }

  // Backs `data` up as `name` through `session`, closed.
  void BackUp(HostSession* session, const std::string& name,
              const std::string& data) {
    ASSERT_EQ(session->Backup(name, kBlockSize, 0), "") << name;
    ASSERT_EQ(session->WriteAndClose(data, kBlockSize), "") << name;
  }

  // The file `name` of the view's directory, made on the service's disk.
  void MakeViewFile(const std::string& name) const {
    std::ofstream(server_->LocalPath("view/" + name)) << name;
  }

  // The restore of `name` through `session` gives back `data`.
  void ExpectRestores(HostSession* session, const std::string& name,
                      const std::string& data) {
    std::string restored;
    ASSERT_EQ(session->Restore(name, kBlockSize), "") << name;
    EXPECT_EQ(session->ReadAndClose(kBlockSize, &restored), "") << name;
    EXPECT_TRUE(restored == data) << name << " restores other bytes";
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, RemovalTest, testing::Bool(),
                         TransportName);

// ---------------------------------------------------------------------------
// A service out of space: every create, the claims' and their folder's, is
// refused for lack of room. A removal, which frees space, goes without a
// claim by a single send. Answered, the piece is gone and nothing is left
// in the folder of claims. Unanswered (held, and carried out once the
// removal gave up), the removal cannot take the claim that would keep the
// name until the send is settled: sbtremove2 fails saying so, and the
// late send removes the piece.
TEST_P(RemovalTest, ServiceOutOfSpaceRemovesBySingleSendWithoutAClaim) {
  constexpr int32_t kStorageOutOfSpace = 14;
  constexpr int32_t kStorageQuotaExceeded = 13;
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession writer(table_, ctx_size_);
  HostSession remover(table_, ctx_size_);
  const std::string trace = dir_.Path("remover");
  ASSERT_EQ(writer.Start(*server_, dir_.Path("writer"), TransportParms()), "");
  ASSERT_EQ(remover.Start(*server_, trace, OneShortSendParms()), "");
  for (const std::string name : {"full", "quota", "late"}) {
    BackUp(&writer, name, PseudoRandomBytes(2 * kBlockSize, name.size()));
  }

  for (const int32_t no_room : {kStorageOutOfSpace, kStorageQuotaExceeded}) {
    const std::string name = no_room == kStorageOutOfSpace ? "full" : "quota";
    SCOPED_TRACE(name);
    RefuseEvery("CreateFile", no_room);
    RefuseEvery("CreateDirectory", no_room);
    const int64_t removals = Received("RemoveFile");
    EXPECT_EQ(remover.Remove(name), "");
    server_->faults()->ClearRules();
    EXPECT_EQ(Received("RemoveFile"), removals + 1);
    EXPECT_THAT(ViewEntries(), Not(testing::Contains(name)));
    EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
  }
  EXPECT_THAT(Contents(trace),
              HasSubstr("The service has no room for the claim of full: it "
                        "is removed by a single send without one"));

  RefuseEvery("CreateFile", kStorageOutOfSpace);
  RefuseEvery("CreateDirectory", kStorageOutOfSpace);
  HoldAndCarryOutLate("RemoveFile");
  const size_t removed = server_->CallsOf("RemoveFile").size();
  const int64_t removals = Received("RemoveFile");
  EXPECT_THAT(remover.Remove("late"),
              AllOf(StartsWith("sbtremove2: 7501 Error in removing files, "
                               "error: "),
                    HasSubstr("The removal may still be carried out, and "
                              "the service had no room for the name's "
                              "claim: ")));
  EXPECT_EQ(Received("RemoveFile"), removals + 1);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"late"});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
  EXPECT_THAT(Contents(trace),
              HasSubstr("The removal may still be carried out, and the "
                        "service had no room for the name's claim: "));
  // The held send, carried out now.
  ReleaseAndWaitFor("RemoveFile", removed, 1);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
}

// The claim a removal without room takes after its single send went
// unanswered is a forward step of the change: once the forward phase has
// ended, it is not taken, and the undo and the releases keep their room.
// The send is held until the change gives it up at the end of the settling
// phase, after the forward phase: no call of the claim follows it, and
// sbtremove2 fails saying that the send may still be carried out.
TEST_P(RemovalTest, ClaimAfterAnUnansweredRemovalIsTakenInTheForwardPhaseOnly) {
  constexpr int32_t kStorageOutOfSpace = 14;
  // Sends waited for far longer than the window: the settling phase ends
  // the held send's wait, three seconds after the forward phase ended.
  ScopedStorageTimings short_window(TimingsWithClaimSendWindow(9000));
  HostSession writer(table_, ctx_size_);
  HostSession remover(table_, ctx_size_);
  const std::string trace = dir_.Path("remover");
  ASSERT_EQ(writer.Start(*server_, dir_.Path("writer"), TransportParms()), "");
  ASSERT_EQ(remover.Start(*server_, trace,
                          TransportParms("sbt_grpc_client_timeout_msecs=60000,"
                                         "sbt_num_rpc_retries=0")),
            "");
  BackUp(&writer, "late", PseudoRandomBytes(2 * kBlockSize, 4));

  RefuseEvery("CreateFile", kStorageOutOfSpace);
  RefuseEvery("CreateDirectory", kStorageOutOfSpace);
  HoldAndCarryOutLate("RemoveFile");
  const size_t removed = server_->CallsOf("RemoveFile").size();
  const int64_t removals = Received("RemoveFile");
  std::string failure;
  std::thread removal([&] { failure = remover.Remove("late"); });
  ASSERT_TRUE(server_->faults()->WaitForReceived("RemoveFile", removals + 1,
                                                 std::chrono::seconds(60)));
  const char* const kClaimCalls[] = {"CreateFile", "CreateDirectory",
                                     "LookupFileHandle", "ReadDir"};
  std::vector<int64_t> before;
  for (const char* method : kClaimCalls) before.push_back(Received(method));
  removal.join();
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(Received(kClaimCalls[i]), before[i]) << kClaimCalls[i];
  }
  EXPECT_THAT(failure,
              AllOf(StartsWith("sbtremove2: 7501 Error in removing files, "
                               "error: "),
                    HasSubstr("The removal may still be carried out, and "
                              "its claim failed: No call sent: the time "
                              "allowed for the calls under the")));
  EXPECT_EQ(Received("RemoveFile"), removals + 1);
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
  // The held send, carried out now.
  ReleaseAndWaitFor("RemoveFile", removed, 1);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A stale claim of the name, and files of the name's directory that stood
// idle longer than a claim's life: the piece's temporary file, every byte
// written long before the close, and the piece itself before a removal.
// The claim's age is told against the probe the looker makes, so the
// claim is seen stale and taken over however old the directory's newest
// entry is.

TEST_P(RemovalTest, CloseWhoseFilesStoodIdleTakesAStaleClaimOver) {
  ScopedStorageTimings short_life(TimingsWithClaimLife(kShortLifeUsecs));
  HostSession session(table_, ctx_size_);
  // Plain writes of one host block each, so that every byte is on the
  // service before the close.
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"),
                          TransportParms("disable_source_side_dedup=true,"
                                         "sbt_max_write_size=65536")),
            "");
  constexpr int kBlocks = 3;
  const std::string data = PseudoRandomBytes(kBlocks * kBlockSize, 41);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  const size_t writes = server_->CallsOf("Write").size();
  ASSERT_EQ(session.Write(data, kBlockSize), "");
  thread::WaitUntil(
      [&] { return server_->CallsOf("Write").size() >= writes + kBlocks; });
  const std::vector<std::string> open = ViewEntries();
  ASSERT_EQ(open.size(), 1u) << testing::PrintToString(open);
  ASSERT_TRUE(IsTempFileName(open[0])) << open[0];
  const std::string temp_path = server_->LocalPath("view/" + open[0]);
  struct stat st;
  ASSERT_EQ(stat(temp_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  WaitUntilOlderThan(temp_path, kShortLifeUsecs);
  MakeClaimFolder();
  MakeOldFile(ClaimPath("view", kClaim), kShortLifeUsecs);
  // The close's own file is older than the claim: nothing in the piece's
  // directory is newer than the claim's life allows.
  EXPECT_LT(ChangedUsecs(temp_path), ChangedUsecs(ClaimPath("view", kClaim)));

  EXPECT_EQ(session.Close(), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  // The marker that made this close the stale claim's remover.
  EXPECT_THAT(ClaimEntries(),
              testing::ElementsAre(MatchesRegex("piece\\.[0-9]{16}\\.tmp")));
  EXPECT_THAT(Contents(dir_.Path("trace")),
              HasSubstr("Removed the stale claim /view/.sbt_claims/" +
                        std::string(kClaim)));
  ExpectRestores(&session, "piece", data);
}

TEST_P(RemovalTest, RemovalOfAPieceThatStoodIdleTakesAStaleClaimOver) {
  ScopedStorageTimings short_life(TimingsWithClaimLife(kShortLifeUsecs));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  BackUp(&session, "piece", PseudoRandomBytes(2 * kBlockSize, 42));
  WaitUntilOlderThan(server_->LocalPath("view/piece"), kShortLifeUsecs);
  MakeClaimFolder();
  MakeOldFile(ClaimPath("view", kClaim), kShortLifeUsecs);

  EXPECT_EQ(session.Remove("piece"), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_THAT(ClaimEntries(),
              testing::ElementsAre(MatchesRegex("piece\\.[0-9]{16}\\.tmp")));
}

// ---------------------------------------------------------------------------
// A claim's age costs one page of the folder of claims, however many files
// the view's directory holds: a stale claim of "piece" beside 3000 other
// files is taken over after one ReadDir, and a live one refuses the
// removal after one ReadDir, the piece left alone.
TEST_P(RemovalTest, ClaimsAgeCostsOneListingWhateverTheDirectoryHolds) {
  constexpr int kOthers = 3000;
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 43);
  BackUp(&session, "piece", data);
  for (int i = 0; i < kOthers; ++i) {
    MakeViewFile("other" + std::to_string(i));
  }
  ASSERT_EQ(ViewEntries().size(), kOthers + 1u);
  {
    MakeClaimFolder();
    MakeOldFile(ClaimPath("view", kClaim), kShortLifeUsecs);
    // A session of its own, whose accessors take the short life.
    ScopedStorageTimings short_life(TimingsWithClaimLife(kShortLifeUsecs));
    HostSession remover(table_, ctx_size_);
    ASSERT_EQ(
        remover.Start(*server_, dir_.Path("remover"), TransportParms()), "");
    const int64_t listings = Received("ReadDir");
    EXPECT_EQ(remover.Remove("piece"), "");
    EXPECT_EQ(Received("ReadDir"), listings + 1);
    EXPECT_EQ(ViewEntries().size(), static_cast<size_t>(kOthers));
  }

  BackUp(&session, "piece", data);
  std::ofstream(ClaimPath("view", kClaim)).close();
  const int64_t listings = Received("ReadDir");
  EXPECT_THAT(session.Remove("piece"), MatchesRegex(kClaimedPieceRegex));
  EXPECT_EQ(Received("ReadDir"), listings + 1);
  EXPECT_EQ(ViewEntries().size(), kOthers + 1u);
  ExpectRestores(&session, "piece", data);
}

// ---------------------------------------------------------------------------
// What the first send of a removal gets, and what becomes of the claim. A
// refusal the service answered leaves nothing on its way: the removal is
// sent again (a refusal for now) and the claim released, so the name's
// next backup closes. A send without an answer that settles it may still
// be carried out: the claim is kept until stale, and the name's next
// backup is refused at its close. Every row's sbtremove2 succeeds, the
// re-send removing the piece or finding it removed.
TEST_P(RemovalTest, AnsweredRefusalsReleaseTheClaimAndUnansweredSendsKeepIt) {
  enum class Only { kBoth, kGrpc, kSunRpc };
  struct Row {
    const char* what;
    Only only;
    int32_t storage_error;
    int32_t grpc_status;
    int32_t protorpc_status;  // with after_operation, as grpc_status
    bool released;
  };
  const Row rows[] = {
      {"storage kRetry", Only::kBoth, 5, 0, 0, true},
      {"storage kBusy", Only::kBoth, 7, 0, 0, true},
      {"storage kNotLeader", Only::kBoth, 6, 0, 0, true},
      {"storage kTimeout", Only::kBoth, 2, 0, 0, false},
      {"storage kTransportError", Only::kBoth, 1, 0, 0, false},
      {"CANCELLED after the removal", Only::kGrpc, 0, 1, 0, false},
      {"UNKNOWN after the removal", Only::kGrpc, 0, 2, 0, false},
      {"kServiceError after the removal", Only::kSunRpc, 0, 0, 3, false},
  };
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  const bool sunrpc = GetParam();
  for (const Row& row : rows) {
    // A row of the other transport's own failures: nothing to try here.
    if (row.only == (sunrpc ? Only::kGrpc : Only::kSunRpc)) continue;
    SCOPED_TRACE(row.what);
    const int index = static_cast<int>(&row - rows);
    const std::string name = "piece" + std::to_string(index);
    const std::string claim = GetClaimFileName(name);
    const std::string trace = dir_.Path("trace" + std::to_string(index));
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.Start(*server_, trace, TransportParms()), "");
    const std::string data = PseudoRandomBytes(2 * kBlockSize, 50 + index);
    BackUp(&session, name, data);

    loopback_storage::FaultRule first;
    first.set_method("RemoveFile");
    first.set_call(Received("RemoveFile") + 1);
    first.set_storage_error(row.storage_error);
    first.set_grpc_status(row.grpc_status);
    first.set_protorpc_status(row.protorpc_status);
    first.set_after_operation(row.grpc_status != 0 || row.protorpc_status != 0);
    server_->AddFault(first);
    const int64_t removals = Received("RemoveFile");
    EXPECT_EQ(session.Remove(name), "");
    server_->faults()->ClearRules();
    // The first send and the one after it; the claim's release when
    // released.
    EXPECT_EQ(Received("RemoveFile"), removals + (row.released ? 3 : 2));
    EXPECT_THAT(ViewEntries(), Not(testing::Contains(name)));
    const std::string traced = Contents(trace);
    if (row.released) {
      EXPECT_THAT(ClaimEntries(), Not(testing::Contains(claim)));
      EXPECT_THAT(traced, Not(HasSubstr(kMayStillBeCarriedOut)));
      BackUp(&session, name, data);
      ExpectRestores(&session, name, data);
    } else {
      EXPECT_THAT(ClaimEntries(), testing::Contains(claim));
      EXPECT_THAT(traced, HasSubstr("The claim /view/.sbt_claims/" + claim +
                                    " stays until it is stale: a removal of " +
                                    name + " may still be carried out"));
      ASSERT_EQ(session.Backup(name, kBlockSize, 0), "");
      EXPECT_THAT(session.WriteAndClose(data, kBlockSize),
                  CloseOfClaimedName(name));
    }
  }
}

// ---------------------------------------------------------------------------
// The service carries the removal out but leaves it unanswered (held past
// the call's deadline, carried out anyway). sbtremove2 fails (7501) saying
// that the removal may have been carried out, and until when it may be,
// before the transport's failure; the claim stays, refusing the name's
// next close, and the piece goes once the service gets to the send.
TEST_P(RemovalTest, UnansweredRemovalIsToldItMayHaveBeenCarriedOut) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), OneShortSendParms()),
            "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 48);
  BackUp(&session, "piece", data);
  HoldAndCarryOutLate("RemoveFile");
  EXPECT_THAT(session.Remove("piece"),
              MatchesRegex("sbtremove2: 7501 Error in removing files, error: "
                           "\\[k[A-Za-z]+\\]: May have been carried out "
                           "until [0-9]{2}:[0-9]{2}:[0-9]{2} UTC \\(claim "
                           "kept\\): Error in RemoveFile.*"));
  EXPECT_THAT(ClaimEntries(), testing::Contains(kClaim));
  server_->ReleaseHeld();
  thread::WaitUntil([&] {
    const std::vector<std::string> entries = ViewEntries();
    return std::find(entries.begin(), entries.end(), "piece") ==
           entries.end();
  });
  server_->faults()->ClearRules();
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(session.WriteAndClose(data, kBlockSize),
              CloseOfClaimedName("piece"));
}

// ---------------------------------------------------------------------------
// A claim's create the service never answers (held, and not carried out)
// costs one call's sends, 1 + sbt_num_rpc_retries: the claim of each of
// three names being removed, and the claim of a close.
TEST_P(RemovalTest, UnansweredClaimCreateCostsOneCallsSends) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), OneShortResendParms()),
            "");
  const std::vector<std::string> names = {"piece1", "piece2", "piece3"};
  for (const std::string& name : names) MakeViewFile(name);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule held;
  held.set_method("CreateFile");
  held.set_call(Received("CreateFile") + 1);
  held.set_times(-1);
  held.set_hold(true);
  server_->AddFault(held);

  int64_t creates = Received("CreateFile");
  EXPECT_THAT(session.Remove(names),
              StartsWith("sbtremove2: 7501 Error in removing files, error: "));
  EXPECT_EQ(Received("CreateFile"), creates + 2 * 3);
  EXPECT_THAT(ViewEntries(), testing::IsSupersetOf(names));

  creates = Received("CreateFile");
  EXPECT_THAT(
      session.WriteAndClose(PseudoRandomBytes(2 * kBlockSize, 44), kBlockSize),
      StartsWith("sbtclose2: 7501 "));
  EXPECT_EQ(Received("CreateFile"), creates + 2);
  // No send of either comes later.
  EXPECT_FALSE(server_->faults()->WaitForReceived("CreateFile", creates + 3,
                                                  std::chrono::seconds(2)));
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
}

// ---------------------------------------------------------------------------
// The refusal's text. A removal's create finds the claim; its look finds
// it gone (removed while the removal's listing is held); its next create
// finds a claim again (made while the removal of its probe is held). The
// removal is refused as claimed, with when the claim turns stale, and not
// with the create's own failure.
TEST_P(RemovalTest, RemovalThatMeetsAClaimAgainIsRefusedAsClaimed) {
  HostSession session(table_, ctx_size_);
  const std::string trace = dir_.Path("trace");
  ASSERT_EQ(session.Start(*server_, trace, TransportParms()), "");
  BackUp(&session, "piece", PseudoRandomBytes(2 * kBlockSize, 45));
  const std::string claim = ClaimPath("view", kClaim);
  std::ofstream(claim).close();

  const int64_t probe_removals = Received("RemoveFile");
  for (const char* method : {"ReadDir", "RemoveFile"}) {
    loopback_storage::FaultRule hold;
    hold.set_method(method);
    hold.set_call(Received(method) + 1);
    hold.set_hold(true);
    server_->AddFault(hold);
  }
  std::string removed;
  std::thread removal([&] { removed = session.Remove("piece"); });
  // The listing, held: the claim goes.
  const bool listing_held = server_->WaitForHeld(1, std::chrono::minutes(5));
  const bool claim_gone = listing_held && std::remove(claim.c_str()) == 0;
  server_->ReleaseHeld();
  // The probe's removal follows the listing's answer, held: a claim again.
  const bool probe_held =
      listing_held &&
      server_->faults()->WaitForReceived("RemoveFile", probe_removals + 1,
                                         std::chrono::minutes(5)) &&
      server_->WaitForHeld(1, std::chrono::minutes(5));
  if (probe_held) std::ofstream(claim).close();
  server_->ReleaseHeld();
  removal.join();
  server_->faults()->ClearRules();
  ASSERT_TRUE(listing_held);
  ASSERT_TRUE(claim_gone);
  ASSERT_TRUE(probe_held);

  EXPECT_THAT(removed, MatchesRegex(kClaimedPieceRegex));
  EXPECT_THAT(removed, Not(HasSubstr("Error in CreateFile")));
  EXPECT_THAT(Contents(trace),
              HasSubstr("The name /view/piece is claimed by another close or "
                        "removal: /view/.sbt_claims/" +
                        std::string(kClaim) + ", changed at "));
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
}

// The host's text is cut at 160 characters; behind the long name of a
// control file's autobackup it still says until when the name is claimed.
TEST_P(RemovalTest, RefusalOfALongNameKeepsWhenTheClaimTurnsStale) {
  const std::string piece = "c-1234567890-20240101-00";
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  MakeViewFile(piece);
  MakeClaimFolder();
  std::ofstream(ClaimPath("view", GetClaimFileName(piece))).close();
  EXPECT_THAT(
      session.Remove(piece),
      AllOf(StartsWith("sbtremove2: 7501 Error in removing files, error: "
                       "[kExists]: "),
            ContainsRegex("Claimed until [0-9]{4}-[0-9]{2}-[0-9]{2} "
                          "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC \\(service clock\\) "
                          "by ")));
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{piece});
}

// ---------------------------------------------------------------------------
// sbtremove2 of 40 pieces: their removals run in flight together, as many
// as --sbt_max_outstanding_find_files_calls allows (10 by default): the
// service holds ten removals at once and no eleventh arrives while they
// are held. Released, every piece goes and no claim stays.
TEST_P(RemovalTest, RemovalsOfManyNamesRunTenInFlight) {
  constexpr int kPieces = 40;
  constexpr int kInFlight = 10;
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  std::vector<std::string> names;
  for (int i = 0; i < kPieces; ++i) {
    names.push_back("piece" + std::to_string(100 + i));
    MakeViewFile(names.back());
  }
  loopback_storage::FaultRule held;
  held.set_method("RemoveFile");
  held.set_call(Received("RemoveFile") + 1);
  held.set_times(-1);
  held.set_hold(true);
  server_->AddFault(held);
  const int64_t removals = Received("RemoveFile");
  std::string removed;
  std::thread removal([&] { removed = session.Remove(names); });
  const bool all_held =
      server_->WaitForHeld(kInFlight, std::chrono::minutes(5));
  EXPECT_TRUE(all_held);
  if (all_held) {
    EXPECT_FALSE(server_->WaitForHeld(kInFlight + 1, std::chrono::seconds(1)));
    EXPECT_EQ(Received("RemoveFile"), removals + kInFlight);
  }
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
  removal.join();

  EXPECT_EQ(removed, "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Three sbtremove2 of the same names at once, each with every name in
// flight, so that the folder of claims holds more than a page of claims
// that come and go while it is listed: a name another removal holds is
// refused as claimed, and for no other cause. Every piece goes, and no
// claim or probe stays.
TEST_P(RemovalTest, OverlappingRemovalsFailOnlyAsClaimed) {
  constexpr int kPieces = 600;
  constexpr int kRemovals = 3;
  std::vector<std::string> names;
  for (int i = 0; i < kPieces; ++i) {
    names.push_back("piece" + std::to_string(1000 + i));
    MakeViewFile(names.back());
  }
  std::vector<std::unique_ptr<HostSession>> sessions;
  for (int r = 0; r < kRemovals; ++r) {
    sessions.push_back(std::make_unique<HostSession>(table_, ctx_size_));
    ASSERT_EQ(sessions.back()->Start(
                  *server_, dir_.Path("trace" + std::to_string(r)),
                  TransportParms("sbt_max_outstanding_find_files_calls=" +
                                 std::to_string(kPieces))),
              "");
  }
  std::vector<std::string> removed(kRemovals);
  std::vector<std::thread> removals;
  for (int r = 0; r < kRemovals; ++r) {
    removals.emplace_back(
        [&, r] { removed[r] = sessions[r]->Remove(names); });
  }
  for (std::thread& removal : removals) removal.join();
  for (const std::string& outcome : removed) {
    EXPECT_THAT(outcome,
                testing::AnyOf("", StartsWith("sbtremove2: 7501 Error in "
                                              "removing files, error: "
                                              "[kExists]: Claimed ")));
  }
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A removal under a claim that the service refuses for now (busy, retry
// later) was answered and left nothing that may land: it is sent again,
// however often, while its claim's send window lasts. So is a claim's
// release, a close's as a removal's, and the takeover's removal of a stale
// claim. Each row's service refuses one of them 20 times, more than the
// session's re-sends: the call still succeeds, and the next close of the
// name with it, no claim left behind.
TEST_P(RemovalTest, RefusalsForNowAreSentAgainWhileTheWindowLasts) {
  constexpr int kRefusals = 20;
  struct Row {
    const char* what;
    bool close;             // a close (else a removal) of "piece"
    bool stale_claim;       // a stale claim of the name is there first
    int64_t first_refused;  // of the call's RemoveFile sends
  };
  const Row rows[] = {
      // The removal's own sends, then the release.
      {"the removal", false, false, 1},
      {"the removal's release", false, false, 2},
      // The probe's removal, the stale claim's, the piece's, the release.
      {"the takeover's removal of the stale claim", false, true, 2},
      // A close without a stale claim sends one RemoveFile: its release.
      {"the close's release", true, false, 1},
  };
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string data = PseudoRandomBytes(2 * kBlockSize, 60);
    if (row.stale_claim) {
      MakeClaimFolder();
      MakeOldFile(ClaimPath("view", kClaim), kShortLifeUsecs);
    }
    ScopedStorageTimings timings(row.stale_claim
                                     ? TimingsWithClaimLife(kShortLifeUsecs)
                                     : StorageOptionsInForce());
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(
        session.Start(*server_, dir_.Path("trace"), OneShortResendParms()), "");
    if (!row.close) BackUp(&session, "piece", data);
    loopback_storage::FaultRule refused;
    refused.set_method("RemoveFile");
    refused.set_call(Received("RemoveFile") + row.first_refused);
    refused.set_times(kRefusals);
    refused.set_storage_error(5);  // kRetry
    server_->AddFault(refused);
    if (row.close) {
      BackUp(&session, "piece", data);
    } else {
      EXPECT_EQ(session.Remove("piece"), "");
    }
    EXPECT_TRUE(server_->faults()->WaitForReceived(
        "RemoveFile", refused.call() + kRefusals, std::chrono::seconds(0)));
    server_->faults()->ClearRules();
    EXPECT_THAT(ClaimEntries(), Not(testing::Contains(kClaim)));
    // The name is free at once: the closed piece goes, and a new one
    // closes.
    if (row.close) {
      ExpectRestores(&session, "piece", data);
      EXPECT_EQ(session.Remove("piece"), "");
    }
    EXPECT_THAT(ViewEntries(), Not(testing::Contains("piece")));
    BackUp(&session, "piece", data);
    ExpectRestores(&session, "piece", data);
    ASSERT_EQ(session.Remove("piece"), "");
    std::remove(ClaimPath("view", kClaim).c_str());
  }
}

// ---------------------------------------------------------------------------
// A list that names a piece more than once removes it once: the repeat
// would meet the claim of its own removal in flight. Each place of the name
// gets that removal's outcome: the call succeeds. Without catalog views, in
// catalog mode from a session that backed a piece up (which takes the
// piece's three claims), and from one that did not.
TEST_P(RemovalTest, PieceNamedTwiceInTheListIsRemovedOnce) {
  struct Row {
    const char* what;
    bool catalog;
    bool backed_up;  // the removing session backed a piece up
  };
  const Row rows[] = {
      {"without catalog views", false, false},
      {"catalog mode, after a backup", true, true},
      {"catalog mode, removal only", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string parms =
        row.catalog
            ? CatalogParms("")
            : TransportParms("mount_path=" + server_->MountPath("view") +
                             ",vips=127.0.0.1,"
                             "sbt_server_port=" +
                             std::to_string(server_->port()));
    HostSession backer(table_, ctx_size_);
    HostSession remover(table_, ctx_size_);
    ASSERT_EQ(backer.StartWith(parms, dir_.Path("backer")), "");
    ASSERT_EQ(remover.StartWith(parms, dir_.Path("remover")), "");
    for (const char* name : {"piece", "other"}) {
      ASSERT_EQ(backer.Backup(name, kBlockSize, 0, "orcl"), "");
      ASSERT_EQ(
          backer.WriteAndClose(PseudoRandomBytes(kBlockSize, 61), kBlockSize),
          "");
    }
    HostSession* const removing = row.backed_up ? &backer : &remover;
    // Each removal's first send is slow: a second removal of the name in
    // flight would find the first one's claim live.
    loopback_storage::FaultRule slow;
    slow.set_method("RemoveFile");
    slow.set_call(Received("RemoveFile") + 1);
    slow.set_times(-1);
    slow.set_delay_msecs(300);
    server_->AddFault(slow);
    EXPECT_EQ(removing->Remove(
                  std::vector<std::string>{"piece", "other", "piece", "piece"}),
              "");
    server_->faults()->ClearRules();
    EXPECT_EQ(removing->Info("piece"), "not found");
    EXPECT_EQ(removing->Info("other"), "not found");
    EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
    EXPECT_TRUE(remover.End());
    EXPECT_TRUE(backer.End());
    // What a catalog-mode removal without a backup leaves is another
    // test's.
    for (const char* name : {"piece", "other"}) {
      std::remove(server_->LocalPath(std::string("view/") + name).c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// A service out of space refuses every create, even of a name that exists,
// as a quota checked when a request arrives does: a removal cannot make
// its claim, nor a probe. A close holds the name's claim (its rename is
// slow) when sbtremove2 of the name comes: the removal finds the claim by
// a lookup of its file (a lookup needs no room) and, unable
// to tell its age, is refused saying so; it sends no removal. The close
// gives the name its piece, which stays. A stale claim is refused the same
// way: only room tells it stale.
TEST_P(RemovalTest, FullServiceRefusesARemovalWhileAClaimIsThere) {
  constexpr int32_t kStorageQuotaExceeded = 13;
  const auto refused_for_a_claim = AllOf(
      StartsWith("sbtremove2: 7501 Error in removing files, error: "
                 "[kExists]: Claimed by .sbt_claims/piece.0000000000000000.tmp "
                 "(its age cannot be told: the service has no room for a "
                 "probe)"));
  HostSession closer(table_, ctx_size_);
  HostSession remover(table_, ctx_size_);
  ASSERT_EQ(closer.Start(*server_, dir_.Path("closer"), TransportParms()), "");
  ASSERT_EQ(remover.Start(*server_, dir_.Path("remover"), TransportParms()),
            "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 62);
  ASSERT_EQ(closer.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule slow;
  slow.set_method("Rename");
  slow.set_call(Received("Rename") + 1);
  slow.set_hold(true);
  server_->AddFault(slow);
  std::string closed;
  std::thread close([&] { closed = closer.WriteAndClose(data, kBlockSize); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
  RefuseEvery("CreateFile", kStorageQuotaExceeded);
  RefuseEvery("CreateDirectory", kStorageQuotaExceeded);
  // A removal sent without a claim would be held too, and then carried
  // out after the close: let everything go once the removal ends or a
  // second call is held.
  loopback_storage::FaultRule held;
  held.set_method("RemoveFile");
  held.set_call(Received("RemoveFile") + 1);
  held.set_hold(true);
  held.set_carry_out_late(true);
  server_->AddFault(held);
  std::atomic<bool> removal_done{false};
  std::string removed;
  std::thread removal([&] {
    removed = remover.Remove("piece");
    removal_done = true;
  });
  thread::WaitUntil([&] {
    return removal_done.load() ||
           server_->WaitForHeld(2, std::chrono::milliseconds(10));
  });
  // The close's own calls from here on are not held.
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
  close.join();
  removal.join();
  thread::WaitUntil([&] {
    return static_cast<int64_t>(server_->CallsOf("RemoveFile").size()) ==
           Received("RemoveFile");
  });
  EXPECT_EQ(closed, "");
  EXPECT_THAT(removed, refused_for_a_claim);
  ExpectRestores(&remover, "piece", data);

  // A stale claim, on a full service.
  MakeClaimFolder();
  MakeOldFile(ClaimPath("view", kClaim), kShortLifeUsecs);
  ScopedStorageTimings short_life(TimingsWithClaimLife(kShortLifeUsecs));
  ASSERT_EQ(remover.Restart(), "");
  RefuseEvery("CreateFile", kStorageQuotaExceeded);
  RefuseEvery("CreateDirectory", kStorageQuotaExceeded);
  EXPECT_THAT(remover.Remove("piece"), refused_for_a_claim);
  server_->faults()->ClearRules();
  EXPECT_THAT(ViewEntries(), testing::Contains("piece"));
  // With room again, the stale claim is taken over.
  EXPECT_EQ(remover.Remove("piece"), "");
  EXPECT_THAT(ViewEntries(), Not(testing::Contains("piece")));
}

// ---------------------------------------------------------------------------
// A removal without a claim of its own (the service refused the claim's
// create for lack of room) on a full folder of claims: a page's worth of
// old markers and probes sort before the name's claim, a live one, so that
// a listing finds it on its second page only; between the pages, 5 of them
// go and 5 come after the claim. The removal looks the claim up by its
// name, and is refused by it; the piece stays.
TEST_P(RemovalTest, RemovalWithoutRoomFindsAClaimHoweverItsFolderChanges) {
  constexpr int kOld = ClaimCalls::kListingPageEntries;
  constexpr int kChanged = 5;
  constexpr int32_t kStorageOutOfSpace = 14;
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 47);
  BackUp(&session, "piece", data);
  MakeClaimFolder();
  const auto old = [this](const std::string& name, int i) {
    return ClaimPath("view", name + std::to_string(1000 + i) +
                                 ".5000000000000000.tmp");
  };
  for (int i = 0; i < kOld; ++i) std::ofstream(old("old", i)).close();
  // A live claim, as a close holds it.
  std::ofstream(ClaimPath("view", kClaim)).close();

  loopback_storage::FaultRule no_room;
  no_room.set_method("CreateFile");
  no_room.set_call(Received("CreateFile") + 1);
  no_room.set_storage_error(kStorageOutOfSpace);
  server_->AddFault(no_room);
  loopback_storage::FaultRule second_page;
  second_page.set_method("ReadDir");
  second_page.set_call(Received("ReadDir") + 2);
  second_page.set_hold(true);
  server_->AddFault(second_page);
  std::atomic<bool> done{false};
  std::string removed;
  std::thread removal([&] {
    removed = session.Remove("piece");
    done = true;
  });
  bool changed = false;
  thread::WaitUntil([&] {
    if (done.load()) return true;
    if (!server_->WaitForHeld(1, std::chrono::milliseconds(10))) return false;
    for (int i = 0; i < kChanged; ++i) {
      std::remove(old("old", i).c_str());
      std::ofstream(old("zzz", i)).close();
    }
    changed = true;
    return true;
  });
  server_->faults()->ClearRules();
  server_->ReleaseHeld();
  removal.join();
  EXPECT_TRUE(changed) << "no second page was asked for";
  EXPECT_THAT(removed, MatchesRegex(kClaimedPieceRegex));
  EXPECT_THAT(ViewEntries(), testing::Contains("piece"));
  ExpectRestores(&session, "piece", data);
}

// ---------------------------------------------------------------------------
// A busy folder of claims: the service answers every second ReadDir of it
// "the folder changed" (kBadCookie), as a folder that changes all the time
// has a listing over pages refused. Old markers and probes fill it beyond
// the protocol's default page of 1,000 entries.

// Every second ReadDir from the next one on (the 2nd, 4th, ... 40th)
// answers kBadCookie.
void RefuseEverySecondPage(loopback_storage::LoopbackStorageServer* server) {
  constexpr int32_t kStorageBadCookie = 21;
  const int64_t listings = server->faults()->Received("ReadDir");
  for (int64_t nth = 2; nth <= 40; nth += 2) {
    loopback_storage::FaultRule changed;
    changed.set_method("ReadDir");
    changed.set_call(listings + nth);
    changed.set_storage_error(kStorageBadCookie);
    server->AddFault(changed);
  }
}

// A stale claim of "piece" among 1,500 entries, which the service would
// answer in two pages of 1,000: the folder is listed in one page, which no
// change of it can make the service refuse, and the claim's age is told.
// A close and a removal of the name take the stale claim over and succeed.
TEST_P(RemovalTest, StaleClaimInABusyFolderIsTakenOver) {
  constexpr int kOld = 1500;
  MakeClaimFolder();
  for (int i = 0; i < kOld; ++i) {
    std::ofstream(ClaimPath("view", "old" + std::to_string(10000 + i) +
                                        ".5000000000000000.tmp"))
        .close();
  }
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 75);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "removal");
    if (!close) {
      HostSession writer(table_, ctx_size_);
      ASSERT_EQ(writer.Start(*server_, dir_.Path("writer"), TransportParms()),
                "");
      BackUp(&writer, "piece", data);
    }
    MakeOldFile(ClaimPath("view", kClaim), kShortLifeUsecs);
    // A session of its own, whose accessors take the short life.
    ScopedStorageTimings short_life(TimingsWithClaimLife(kShortLifeUsecs));
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.Start(*server_, dir_.Path(close ? "closer" : "remover"),
                            TransportParms()),
              "");
    if (close) ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
    RefuseEverySecondPage(server_.get());
    if (close) {
      EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
      server_->faults()->ClearRules();
      ExpectRestores(&session, "piece", data);
    } else {
      EXPECT_EQ(session.Remove("piece"), "");
      server_->faults()->ClearRules();
      EXPECT_THAT(ViewEntries(), Not(testing::Contains("piece")));
    }
  }
}

// A claim of "piece" behind a whole page of old entries, in a folder larger
// than one page can hold: no listing of it is read whole, and the claim's
// age cannot be told. The removal is refused saying so and why, never
// calling the claim live; the piece stays.
TEST_P(RemovalTest, ClaimWhoseFolderChangesUnderEveryListingIsOfUnknownAge) {
  constexpr int kOld = ClaimCalls::kListingPageEntries + 100;
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 76);
  BackUp(&session, "piece", data);
  for (int i = 0; i < kOld; ++i) {
    std::ofstream(ClaimPath("view", "old" + std::to_string(100000 + i) +
                                        ".5000000000000000.tmp"))
        .close();
  }
  std::ofstream(ClaimPath("view", kClaim)).close();
  RefuseEverySecondPage(server_.get());
  EXPECT_EQ(session.Remove("piece"),
            "sbtremove2: 7501 Error in removing files, error: [kExists]: "
            "Claimed by .sbt_claims/piece.0000000000000000.tmp (its age "
            "cannot be told: its folder keeps changing)");
  server_->faults()->ClearRules();
  ExpectRestores(&session, "piece", data);
}

// ---------------------------------------------------------------------------
// A service whose create is not all or nothing: it makes the claim, then
// refuses the create for lack of space. The removal sends its claim's
// request again, verifier and all, and the service answers success for
// the claim it made: the removal holds it as its own, removes the piece and
// releases the claim.
TEST_P(RemovalTest, ClaimMadeByARefusedCreateIsTakenAsOwn) {
  constexpr int32_t kStorageOutOfSpace = 14;
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  BackUp(&session, "piece", PseudoRandomBytes(2 * kBlockSize, 49));
  loopback_storage::FaultRule made_then_refused;
  made_then_refused.set_method("CreateFile");
  made_then_refused.set_call(Received("CreateFile") + 1);
  made_then_refused.set_after_operation(true);
  made_then_refused.set_storage_error(kStorageOutOfSpace);
  server_->AddFault(made_then_refused);
  EXPECT_EQ(session.Remove("piece"), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The README's way out of a full service, on a file system that is full:
// the service's root on a small tmpfs mounted here, filled to the last
// byte. A backup fails and leaves no file; a removal frees room, and
// leaves no claim of its own that would refuse it or a later close of the
// name; once room is made, a backup of the name closes again.
TEST_P(RemovalTest, FullFileSystemIsLeftByRemovingAPiece) {
  const std::string mount_point = dir_.Path("full");
  ASSERT_TRUE(boost::filesystem::create_directory(mount_point));
  if (mount("talvenor_full", mount_point.c_str(), "tmpfs", 0, "size=1m") !=
      0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << strerror(errno)
                 << "): this test needs to run as root with mounts allowed";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  server_.reset();
  loopback_storage::ServerOptions options;
  options.root_dir = mount_point;
  options.views = {"view"};
  options.sunrpc_port = 0;
  Error error;
  server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
  ASSERT_NE(server_, nullptr) << error.ToString();

  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 48);
  BackUp(&session, "piece", data);
  BackUp(&session, "other", data);
  // Every byte of the file system taken, outside the view.
  const std::string filler = mount_point + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    while (write(fd, page.data(), 1) > 0) {
    }
    close(fd);
  }

  EXPECT_THAT(session.Backup("third", kBlockSize, 0),
              StartsWith("sbtbackup: "));
  EXPECT_EQ(ViewEntries(), (std::vector<std::string>{"other", "piece"}));
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
  // The README's way out: remove a piece.
  EXPECT_EQ(session.Remove("piece"), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"other"});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});

  // Room made by hand: the name backs up again.
  ASSERT_EQ(std::remove(filler.c_str()), 0);
  BackUp(&session, "piece", data);
  ExpectRestores(&session, "piece", data);
  EXPECT_TRUE(session.End());
}

// ---------------------------------------------------------------------------
// sbtremove2 of many pieces with as many in flight as the setting allows:
// they are asynchronous calls of the accessor's event driver, not a thread
// each. While the service holds the first claims' creates, the process has
// far fewer threads than removals may be in flight.
TEST_P(RemovalTest, RemovalsInFlightTakeNoThreadEach) {
  constexpr int kPieces = 300;
  // Held at once: over SunRPC the service reads no more of a connection's
  // calls while 16 are unanswered.
  constexpr int kHeld = 10;
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"),
                          TransportParms("sbt_max_outstanding_find_files_"
                                         "calls=" +
                                         std::to_string(kPieces))),
            "");
  std::vector<std::string> names;
  for (int i = 0; i < kPieces; ++i) {
    names.push_back("piece" + std::to_string(1000 + i));
    MakeViewFile(names.back());
  }
  MakeClaimFolder();
  loopback_storage::FaultRule held;
  held.set_method("CreateFile");
  held.set_call(Received("CreateFile") + 1);
  held.set_times(-1);
  held.set_hold(true);
  server_->AddFault(held);
  std::string removed;
  std::atomic<bool> done{false};
  std::thread removal([&] {
    removed = session.Remove(names);
    done = true;
  });
  EXPECT_TRUE(server_->WaitForHeld(kHeld, std::chrono::minutes(5)));
  size_t threads = 0;
  for (const auto& entry :
       boost::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threads;
  }
  EXPECT_LT(threads, static_cast<size_t>(kPieces / 2));
  server_->faults()->ClearRules();
  // A create that met the rule before it went may be held after a release:
  // released again until the removal ends.
  thread::WaitUntil([&] {
    server_->ReleaseHeld();
    return done.load();
  });
  removal.join();
  EXPECT_EQ(removed, "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
