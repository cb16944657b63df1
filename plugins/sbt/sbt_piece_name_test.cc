// Backups of one piece name through the exported entry points, against the
// loopback storage service: the name goes to exactly one backup, whole,
// also when closes overlap, when the service's answer to a call of the
// close is lost, and when the service carries a call out after the close
// gave up on it; and every session call returns from a service that never
// answers.

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/service_clock_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// The claim of "piece", in the folder of claims of its directory.
const char kClaim[] = "piece.0000000000000000.tmp";

// What sbtremove2 of "piece" returns while a live claim holds the name: when
// the claim turns stale, by the service's clock, and which claim it is.
const auto kRemovalOfClaimedPiece = testing::MatchesRegex(
    "sbtremove2: 7501 Error in removing files, error: \\[kExists\\]: "
    "Claimed until [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
    "UTC \\(service clock\\) by \\.sbt_claims/"
    "piece\\.0000000000000000\\.tmp");

// The timings of sessions whose SunRPC calls without a call deadline first
// time out after `msecs`.
StorageOptions SunrpcFirstTimeout(int32_t msecs) {
  StorageOptions timings = StorageOptionsInForce();
  timings.sunrpc_first_call_timeout_msecs = msecs;
  return timings;
}

// Two sessions back up the piece "piece" at once: both are past sbtbackup
// when either closes, and the service holds every rename until both
// closes have gone as far as they can without one. Exactly one sbtclose2
// succeeds; the other is refused with 7503, its file discarded, and the
// piece restores as the winner's data.
TEST_F(PieceNameTest, OverlappingBackupsOfOneNameOnlyOneSucceeds) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  const std::string data[2] = {PseudoRandomBytes(5 * kBlockSize, 1),
                               PseudoRandomBytes(3 * kBlockSize, 2)};
  HostSession sessions[2] = {HostSession(table_, ctx_size_),
                             HostSession(table_, ctx_size_)};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(
        sessions[i].Start(*server_, dir_.Path("trace_" + std::to_string(i))),
        "");
    ASSERT_EQ(sessions[i].Backup("piece", kBlockSize, 0), "");
  }
  loopback_storage::FaultRule hold;
  hold.set_method("Rename");
  hold.set_call(1);
  hold.set_times(-1);
  hold.set_hold(true);
  server_->AddFault(hold);

  std::string closed[2];
  std::atomic<int> finished{0};
  std::thread closes[2];
  for (int i = 0; i < 2; ++i) {
    closes[i] = std::thread([&, i] {
      closed[i] = sessions[i].WriteAndClose(data[i], kBlockSize);
      ++finished;
    });
  }
  ReleaseOnceAllHeld(server_.get(), 2, finished);
  for (std::thread& close : closes) close.join();

  const int winner = closed[0].empty() ? 0 : 1;
  const int loser = 1 - winner;
  EXPECT_EQ(closed[winner], "");
  EXPECT_THAT(closed[loser], CloseOfClaimedName("piece"));
  EXPECT_EQ(server_->CallsOf("Rename").size(), 1u);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  std::string restored;
  ASSERT_EQ(sessions[loser].Restore("piece", kBlockSize), "");
  EXPECT_EQ(sessions[loser].ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data[winner]);
}

// The service renames the closed piece to its name, but its answer is lost:
// over gRPC the call ends UNAVAILABLE, over SunRPC the service forgets the
// call as a restart would, so the client's re-send after its timeout runs
// it again. The re-sent rename finds the temporary name gone; the piece,
// whole under its name, is the backup's own, and sbtclose2 succeeds.
class LostRenameReplyTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, LostRenameReplyTest, testing::Bool(),
                         TransportName);

TEST_P(LostRenameReplyTest, BackupSucceedsAndItsPieceIsWhole) {
  const bool sunrpc = GetParam();
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  ScopedStorageTimings short_timeout(SunrpcFirstTimeout(1000));
  loopback_storage::FaultRule lost;
  lost.set_method("Rename");
  lost.set_call(1);
  lost.set_after_operation(true);
  if (sunrpc) {
    lost.set_drop_reply(true);
  } else {
    lost.set_grpc_status(14);  // UNAVAILABLE: re-sent after the pause
  }
  server_->AddFault(lost);
  const std::string trace = dir_.Path("trace");
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, trace, TransportParms()), "");
  const std::string data = PseudoRandomBytes(7 * kBlockSize, 3);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
  EXPECT_EQ(server_->CallsOf("Rename").size(), 2u);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  EXPECT_THAT(Contents(trace), testing::HasSubstr("found done after a failed "
                                                  "rename"));

  EXPECT_EQ(session.Info("piece"), "found");
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
  EXPECT_EQ(session.Backup("piece", kBlockSize, 0),
            "sbtbackup: 7503 sbtbackup: file piece already exists");
}

class OneHostManySessionsTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, OneHostManySessionsTest, testing::Bool(),
                         TransportName);

// Sixteen sessions in threads of one host back up one name, each its own
// bytes, round after round: their opens start together, and the service
// holds every close's first call until all sixteen have arrived, so that
// their creates reach it together (and leave the host together, often in
// one microsecond). Every open succeeds; of the closes exactly one does,
// the others get 7503, and the name restores the winner's bytes. Empty
// pieces take every other round: their closes come quickest.
TEST_P(OneHostManySessionsTest, ExactlyOneCloseOfANameWinsEachRound) {
  constexpr int kSessions = 16;
  constexpr int kRounds = 12;
  constexpr int kBlocks = 4;
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  std::vector<std::unique_ptr<HostSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<HostSession>(table_, ctx_size_));
    ASSERT_EQ(
        sessions[i]->Start(*server_, dir_.Path("trace_" + std::to_string(i)),
                           TransportParms()),
        "");
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool empty = round % 2 == 1;
    std::vector<std::string> data(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      if (!empty) data[i] = std::string(kBlocks * kBlockSize, 'a' + i);
    }
    StartLine opens(kSessions);
    // The sessions and this thread, which lets them close once the service
    // holds their claims.
    StartLine closes(kSessions + 1);
    std::atomic<int> opens_done{0};
    std::vector<std::string> opened(kSessions);
    std::vector<std::string> closed(kSessions);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        opens.ArriveAndWait();
        opened[i] = sessions[i]->Backup("piece", kBlockSize, 0);
        ++opens_done;
        closes.ArriveAndWait();
        closed[i] = opened[i].empty()
                        ? sessions[i]->WriteAndClose(data[i], kBlockSize)
                        : "not opened";
        ++finished;
      });
    }
    // Once every open has been answered, the next CreateFile calls are the
    // closes' claims.
    thread::WaitUntil([&] { return opens_done.load() == kSessions; });
    loopback_storage::FaultRule hold;
    hold.set_method("CreateFile");
    hold.set_call(static_cast<int64_t>(server_->CallsOf("CreateFile").size()) +
                  1);
    hold.set_times(kSessions);
    hold.set_hold(true);
    server_->AddFault(hold);
    closes.ArriveAndWait();
    ReleaseOnceAllHeld(server_.get(), kSessions, finished);
    for (std::thread& thread : threads) thread.join();
    server_->faults()->ClearRules();

    int winner = -1;
    for (int i = 0; i < kSessions; ++i) {
      EXPECT_EQ(opened[i], "") << i;
      if (closed[i].empty()) {
        EXPECT_EQ(winner, -1) << "sessions " << winner << " and " << i
                              << " both closed the piece";
        winner = i;
      } else {
        EXPECT_THAT(closed[i], CloseRefusedByAnother("piece")) << i;
      }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
    std::string restored;
    const int reader = (winner + 1) % kSessions;
    ASSERT_EQ(sessions[reader]->Restore("piece", kBlockSize), "");
    EXPECT_EQ(sessions[reader]->ReadAndClose(kBlockSize, &restored), "");
    EXPECT_TRUE(restored == data[winner]) << "the piece holds other bytes";
    ASSERT_EQ(sessions[reader]->Remove("piece"), "");
    ASSERT_EQ(ViewEntries(), std::vector<std::string>{});
  }
}

// The close's claim is carried out, but its answer is lost and so is the
// answer of its first re-send: the second re-send, a repeat of the same
// create, shows the claim to be this close's, and the close goes on. The
// piece is whole under its name and no claim stays.
TEST_F(PieceNameTest, ClaimWhoseAnswerWasLostIsTheClosesOwn) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(
      session.Start(*server_, dir_.Path("trace"), "sbt_num_rpc_retries=2"), "");
  const std::string data = PseudoRandomBytes(3 * kBlockSize, 4);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule lost;
  lost.set_method("CreateFile");
  lost.set_call(static_cast<int64_t>(server_->CallsOf("CreateFile").size()) +
                1);
  lost.set_times(2);  // the claim and its first re-send
  lost.set_after_operation(true);
  lost.set_grpc_status(14);  // UNAVAILABLE
  server_->AddFault(lost);
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
  server_->faults()->ClearRules();

  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
}

// While a close has claimed the name and its rename is still on its way,
// another session neither finds nor restores the piece: the name holds
// nothing until the rename has given it the whole piece.
TEST_F(PieceNameTest, PieceIsNotFoundBeforeItsCloseEnds) {
  HostSession writer(table_, ctx_size_);
  HostSession reader(table_, ctx_size_);
  ASSERT_EQ(writer.Start(*server_, dir_.Path("writer")), "");
  ASSERT_EQ(reader.Start(*server_, dir_.Path("reader")), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 5);
  ASSERT_EQ(writer.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule hold;
  hold.set_method("Rename");
  hold.set_call(1);
  hold.set_hold(true);
  server_->AddFault(hold);
  std::string closed;
  std::thread close([&] { closed = writer.WriteAndClose(data, kBlockSize); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));

  EXPECT_EQ(reader.Info("piece"), "not found");
  EXPECT_THAT(reader.Restore("piece", kBlockSize),
              testing::StartsWith("sbtrestore: 7502 "));
  server_->ReleaseHeld();
  close.join();
  EXPECT_EQ(closed, "");
  EXPECT_EQ(reader.Info("piece"), "found");
  std::string restored;
  ASSERT_EQ(reader.Restore("piece", kBlockSize), "");
  EXPECT_EQ(reader.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
}

// A rename the service refuses fails the close, and the host's text names
// the service's cause, which the call's arguments would push past the cut;
// the trace holds them all.
TEST_F(PieceNameTest, RefusedRenameGivesTheHostTheServicesCause) {
  constexpr int kStorageFsError = 28;  // not re-sent
  // The name of a control file's autobackup.
  const std::string piece = "c-1234567890-20240101-00";
  const std::string trace = dir_.Path("trace");
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, trace), "");
  ASSERT_EQ(session.Backup(piece, kBlockSize, 0), "");
  loopback_storage::FaultRule refused;
  refused.set_method("Rename");
  refused.set_call(1);
  refused.set_storage_error(kStorageFsError);
  refused.set_error_detail("disk failure on node 3");
  server_->AddFault(refused);
  EXPECT_EQ(
      session.WriteAndClose(PseudoRandomBytes(2 * kBlockSize, 7), kBlockSize),
      "sbtclose2: 7501 sbtclose2: Error in closing file " + piece +
          ", error: [kIOError]: Error in Rename, error: "
          "[kUnknownError]: kFsError: \"disk failure on node 3\"\n");
  EXPECT_THAT(
      Contents(trace),
      testing::HasSubstr("sbtclose2: Error in closing file " + piece +
                         ", error: [kIOError]: Error in Rename, arg: "
                         "src_parent_dir_name: \"/view/\" src_entity_name: \"" +
                         piece + "."));
  EXPECT_THAT(Contents(trace),
              testing::HasSubstr(
                  ", error: [kUnknownError]: type: kFsError error_detail: "
                  "\"disk failure on node 3\"\n"));
}

// A close cut off between its claim and its rename (the service refuses
// the rename and every removal after it, as a service lost in that window
// would leave things): the name holds nothing, so the piece is neither
// found nor restored. The claim stays, live for its whole life since the
// rename's outcome is not known: a new backup of the name fails at its
// close with 7503, and sbtremove2 of the name is refused, the claim left
// alone. Once the claim is stale, the next close of the name takes it over.
TEST_F(PieceNameTest, CloseCutOffAfterItsClaimLeavesNoPiece) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace")), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 6);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  for (const char* method : {"Rename", "RemoveFile"}) {
    loopback_storage::FaultRule refused;
    refused.set_method(method);
    refused.set_call(1);
    refused.set_times(-1);
    refused.set_storage_error(kStoragePermissionDenied);
    server_->AddFault(refused);
  }
  EXPECT_THAT(session.WriteAndClose(data, kBlockSize),
              testing::StartsWith("sbtclose2: 7501 "));
  server_->faults()->ClearRules();
  const std::vector<std::string> left = ViewEntries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], testing::MatchesRegex("piece\\. *[0-9]+\\.tmp"));
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{kClaim});

  EXPECT_EQ(session.Info("piece"), "not found");
  EXPECT_THAT(session.Restore("piece", kBlockSize),
              testing::StartsWith("sbtrestore: 7502 "));
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(session.WriteAndClose(data, kBlockSize),
              CloseOfClaimedName("piece"));
  EXPECT_THAT(session.Remove("piece"), kRemovalOfClaimedPiece);
  EXPECT_EQ(ViewEntries(), left);
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{kClaim});

  const int64_t life_usecs = 1000000;
  WaitUntilOlderThan(ClaimPath("view", kClaim), life_usecs);
  ScopedStorageTimings short_life(TimingsWithClaimLife(life_usecs));
  ASSERT_EQ(session.Restart(), "");
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
  // The piece and the first close's temporary file; in the folder of
  // claims only the marker that made this close the stale claim's remover.
  EXPECT_EQ(ViewEntries(), (std::vector<std::string>{"piece", left[0]}));
  EXPECT_THAT(
      ClaimEntries(),
      testing::ElementsAre(testing::MatchesRegex("piece\\.[0-9]{16}\\.tmp")));
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
}

// A stale claim whose remover gave up after making its marker: while that
// marker is live, the claim is another close's to remove and the next
// close of the name is refused; once the marker is stale too, the next
// close takes the claim over through a marker of its own. The marker is
// made while the first close waits for its listing, so that it is the
// newest entry the listing shows (and live by it) however slow the close.
TEST_F(PieceNameTest,
       StaleClaimOfARemoverThatGaveUpIsTakenOverOnceItsMarkerIsStale) {
  const int64_t life_usecs = 1000000;
  ScopedStorageTimings short_life(TimingsWithClaimLife(life_usecs));
  const std::string claim = ClaimPath("view", kClaim);
  MakeClaimFolder();
  MakeOldFile(claim, life_usecs);
  const std::string marker = GetTakeoverFileName("piece", ChangedUsecs(claim));

  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace")), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 9);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule listing;
  listing.set_method("ReadDir");
  listing.set_call(static_cast<int64_t>(server_->CallsOf("ReadDir").size()) +
                   1);
  listing.set_hold(true);
  server_->AddFault(listing);
  std::string closed;
  std::thread close([&] { closed = session.WriteAndClose(data, kBlockSize); });
  const bool held = server_->WaitForHeld(1, std::chrono::minutes(5));
  if (held) std::ofstream(ClaimPath("view", marker)).close();
  server_->ReleaseHeld();
  close.join();
  server_->faults()->ClearRules();
  ASSERT_TRUE(held);
  EXPECT_THAT(closed, CloseOfClaimedName("piece"));

  WaitUntilOlderThan(ClaimPath("view", marker), life_usecs);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  // The marker of the close that gave up, and this close's own.
  const std::vector<std::string> claims = ClaimEntries();
  ASSERT_EQ(claims.size(), 2u) << testing::PrintToString(claims);
  EXPECT_THAT(claims, testing::Contains(marker));
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
}

// ---------------------------------------------------------------------------
// Calls the service carries out after the close gave up on them, or while
// another session works on the name.

class LateCallTest : public LateCallFixture {};

INSTANTIATE_TEST_SUITE_P(Transports, LateCallTest, testing::Bool(),
                         TransportName);

// The service carries out the close's rename, and its first removal of the
// temporary file, only after the close gave up on them. The close settles
// the rename by removing the temporary file again: removed, the rename can
// no longer be carried out, so the close fails and releases its claim. A
// second backup of the name then closes, and when the first close's calls
// are carried out at last, the rename finds nothing to move: the name keeps
// the second backup's piece.
TEST_P(LateCallTest, RenameCarriedOutAfterTheCloseGaveUpReplacesNoPiece) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession first(table_, ctx_size_);
  HostSession second(table_, ctx_size_);
  ASSERT_EQ(first.Start(*server_, dir_.Path("first"), OneShortSendParms()), "");
  ASSERT_EQ(second.Start(*server_, dir_.Path("second"), OneShortSendParms()),
            "");
  const std::string data[2] = {PseudoRandomBytes(3 * kBlockSize, 11),
                               PseudoRandomBytes(2 * kBlockSize, 12)};
  ASSERT_EQ(first.Backup("piece", kBlockSize, 0), "");
  HoldAndCarryOutLate("Rename");
  HoldAndCarryOutLate("RemoveFile");
  const size_t renames = server_->CallsOf("Rename").size();
  EXPECT_THAT(first.WriteAndClose(data[0], kBlockSize),
              testing::StartsWith("sbtclose2: 7501 "));

  ASSERT_EQ(second.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(second.WriteAndClose(data[1], kBlockSize), "");
  // The first close's rename, and the second close's.
  ReleaseAndWaitFor("Rename", renames, 2);
  std::string restored;
  ASSERT_EQ(first.Restore("piece", kBlockSize), "");
  EXPECT_EQ(first.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data[1])
      << "the piece holds the failed close's bytes";
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
}

// The service carries the close's rename out only after the close gave up
// on it, and answers every removal of the temporary file "busy": nothing
// settles the rename. The close fails (7501), its text keeping the cause
// and saying that the name may still get the piece, and until when; the
// claim stays, refusing the next close of the name. Once the rename is
// carried out, the piece stands whole under its name, as the host was told
// it may.
TEST_P(LateCallTest, UnsettledRenameIsToldAndMayStillNameThePiece) {
  constexpr int kStorageBusy = 5;
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  // The removals are refused for now until the settling phase ends, one
  // call deadline before the window's last.
  ScopedStorageTimings short_window(TimingsWithClaimSendWindow(10000));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), OneShortSendParms()),
            "");
  const std::string data = PseudoRandomBytes(3 * kBlockSize, 13);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  HoldAndCarryOutLate("Rename");
  RefuseEvery("RemoveFile", kStorageBusy);
  const size_t renames = server_->CallsOf("Rename").size();
  const std::string closed = session.WriteAndClose(data, kBlockSize);
  EXPECT_THAT(closed, testing::MatchesRegex(
                          "sbtclose2: 7501 sbtclose2: Error in closing file "
                          "piece \\(leaving piece: unsettled( until "
                          "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC)?\\), error: "
                          "\\[k[A-Za-z]+\\]: .*\n"));
  server_->faults()->ClearRules();
  EXPECT_THAT(Contents(dir_.Path("trace")),
              testing::HasSubstr("may still get the file until"));

  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(
      session.WriteAndClose(PseudoRandomBytes(kBlockSize, 14), kBlockSize),
      CloseOfClaimedName("piece"));
  ReleaseAndWaitFor("Rename", renames, 1);
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data) << "the piece holds other bytes";
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
}

// The service carries the close's rename out only after the close gave up
// on it, and refuses the one removal of the temporary file that would
// settle it; every later call is answered, so the claim's release would
// be. The rename may still be carried out, so the close keeps its claim,
// which refuses a second session's backup of the name at its close. (The
// failed close then removes its temporary file, which settles the rename:
// once the late rename is carried out, the name holds nothing.)
TEST_P(LateCallTest, UnsettledRenameKeepsItsClaimThoughItsReleaseIsAnswered) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession first(table_, ctx_size_);
  HostSession second(table_, ctx_size_);
  ASSERT_EQ(first.Start(*server_, dir_.Path("first"), OneShortSendParms()), "");
  ASSERT_EQ(second.Start(*server_, dir_.Path("second"), OneShortSendParms()),
            "");
  ASSERT_EQ(first.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(first.Write(PseudoRandomBytes(3 * kBlockSize, 15), kBlockSize),
            "");
  HoldAndCarryOutLate("Rename");
  loopback_storage::FaultRule settling;
  settling.set_method("RemoveFile");
  settling.set_call(server_->faults()->Received("RemoveFile") + 1);
  settling.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(settling);
  const size_t renames = server_->CallsOf("Rename").size();
  EXPECT_THAT(first.Close(),
              testing::MatchesRegex(
                  "sbtclose2: 7501 sbtclose2: Error in closing file piece "
                  "\\(leaving piece: unsettled( until "
                  "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC)?\\), error: .*"));
  EXPECT_THAT(ClaimEntries(),
              testing::Contains("piece.0000000000000000.tmp"));

  ASSERT_EQ(second.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(
      second.WriteAndClose(PseudoRandomBytes(2 * kBlockSize, 16), kBlockSize),
      CloseOfClaimedName("piece"));
  ReleaseAndWaitFor("Rename", renames, 1);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
}

// The service renames the closed piece but answers the rename with a
// refusal. The removal of the temporary file that would settle it finds the
// file gone, and the lookup of the name that would tell whether the rename
// gave it the file fails with another error than "not found": the name may
// hold the piece, so the close removes it again under its claim and fails
// (7501). When that removal is answered, the name holds nothing and its
// claim is released. When it goes unanswered, the host is told that the
// name may still change and until when; the removal is carried out later,
// and the claim stays, refusing the name's next close.
TEST_P(LateCallTest, RenameWhoseNameCannotBeLookedAtIsUndone) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  struct Row {
    const char* name;         // the piece's
    bool removal_unanswered;  // the undo's removal of the name
  };
  const Row rows[] = {{"answered", false}, {"unanswered", true}};
  const auto fault = [this](const char* method, int64_t nth) {
    loopback_storage::FaultRule rule;
    rule.set_method(method);
    rule.set_call(server_->faults()->Received(method) + nth);
    return rule;
  };
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    const std::string trace = dir_.Path("trace " + name);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.Start(*server_, trace, OneShortSendParms()), "");
    ASSERT_EQ(session.Backup(name, kBlockSize, 0), "");
    ASSERT_EQ(session.Write(PseudoRandomBytes(2 * kBlockSize, 70), kBlockSize),
              "");
    // The close's calls: the name's lookup that finds it free, the rename,
    // the removal of the temporary file (which the rename moved), the
    // name's lookup that fails, and the undo's removal of the name.
    loopback_storage::FaultRule renamed = fault("Rename", 1);
    renamed.set_after_operation(true);
    renamed.set_storage_error(kStoragePermissionDenied);
    server_->AddFault(renamed);
    loopback_storage::FaultRule unknown = fault("LookupFileHandle", 2);
    unknown.set_storage_error(kStoragePermissionDenied);
    server_->AddFault(unknown);
    if (row.removal_unanswered) {
      loopback_storage::FaultRule late = fault("RemoveFile", 2);
      late.set_hold(true);
      late.set_carry_out_late(true);
      server_->AddFault(late);
    }
    const std::string closed = session.Close();
    EXPECT_THAT(Contents(trace),
                testing::HasSubstr("could not be looked at: it may hold the "
                                   "file"));
    if (!row.removal_unanswered) {
      EXPECT_THAT(closed,
                  testing::StartsWith("sbtclose2: 7501 sbtclose2: Error in "
                                      "closing file answered, error: "));
      server_->faults()->ClearRules();
      EXPECT_THAT(ViewEntries(), testing::Not(testing::Contains(name)));
      EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
      ASSERT_EQ(session.Backup(name, kBlockSize, 0), "");
      EXPECT_EQ(session.WriteAndClose(PseudoRandomBytes(kBlockSize, 71),
                                      kBlockSize),
                "");
      continue;
    }
    EXPECT_THAT(closed,
                testing::MatchesRegex(
                    "sbtclose2: 7501 sbtclose2: Error in closing file "
                    "unanswered \\(leaving unanswered: removal unanswered"
                    "( until [0-9]{2}:[0-9]{2}:[0-9]{2} UTC)?\\), error: "
                    "\\[k[A-Za-z]+\\]: .*"));
    server_->faults()->ClearRules();
    EXPECT_THAT(ClaimEntries(),
                testing::Contains(name + ".0000000000000000.tmp"));
    server_->ReleaseHeld();
    thread::WaitUntil([&] {
      const std::vector<std::string> entries = ViewEntries();
      return std::find(entries.begin(), entries.end(), name) == entries.end();
    });
    ASSERT_EQ(session.Backup(name, kBlockSize, 0), "");
    EXPECT_THAT(
        session.WriteAndClose(PseudoRandomBytes(kBlockSize, 72), kBlockSize),
        CloseOfClaimedName(name));
  }
}

// The service renames the closed piece but answers the rename with a
// refusal; the removal of the temporary file that would settle it finds the
// file gone, and the name, looked up, reports another size than the bytes
// written. What the rename did is not known: the close fails (7501) naming
// the piece's name as unsettled, and until when, removes nothing under it
// and keeps its claim, which refuses a removal of the name.
TEST_P(LateCallTest, RenamedNameOfAnotherSizeIsToldUnsettled) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), OneShortSendParms()),
            "");
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(session.Write(PseudoRandomBytes(2 * kBlockSize, 73), kBlockSize),
            "");
  // The close's rename, carried out and refused; its only size asked, one
  // byte.
  loopback_storage::FaultRule renamed;
  renamed.set_method("Rename");
  renamed.set_call(server_->faults()->Received("Rename") + 1);
  renamed.set_after_operation(true);
  renamed.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(renamed);
  bridge::ddw_portal::stub::GetFileSizeResult one_byte;
  one_byte.set_file_size(1);
  loopback_storage::FaultRule other_size;
  other_size.set_method("GetFileSize");
  other_size.set_call(server_->faults()->Received("GetFileSize") + 1);
  other_size.set_reply_bytes(one_byte.SerializeAsString());
  server_->AddFault(other_size);
  EXPECT_THAT(session.Close(),
              testing::MatchesRegex(
                  "sbtclose2: 7501 sbtclose2: Error in closing file piece "
                  "\\(leaving piece: unsettled until "
                  "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC\\), error: .*"));
  server_->faults()->ClearRules();
  EXPECT_THAT(Contents(dir_.Path("trace")),
              testing::HasSubstr("holds 1 bytes, not its"));
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  EXPECT_THAT(ClaimEntries(),
              testing::Contains("piece.0000000000000000.tmp"));
  EXPECT_THAT(session.Remove("piece"),
              testing::StartsWith("sbtremove2: 7501 Error in removing files, "
                                  "error: [kExists]: Claimed until "));
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
}

// A lookup made under the claim, the check that the name is still free,
// is sent again as every call under the claim is, sbt_num_rpc_retries
// times, never by the catalog search's count (sbt_lookup_retries, which a
// session of two or more catalog views sets to 1): refused for now twice,
// it is answered at its third send, and the close succeeds.
TEST_P(LateCallTest, ClaimLookupIsSentAgainAsEveryCallUnderTheClaim) {
  constexpr int kStorageRetry = 5;
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"),
                          TransportParms("sbt_num_rpc_retries=3,"
                                         "sbt_lookup_retries=1")),
            "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 17);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(session.Write(data, kBlockSize), "");
  // The close's only lookup: the check under the claim.
  const int64_t lookups = server_->faults()->Received("LookupFileHandle");
  loopback_storage::FaultRule busy;
  busy.set_method("LookupFileHandle");
  busy.set_call(lookups + 1);
  busy.set_times(2);
  busy.set_storage_error(kStorageRetry);
  server_->AddFault(busy);
  EXPECT_EQ(session.Close(), "");
  EXPECT_EQ(server_->faults()->Received("LookupFileHandle"), lookups + 3);
  server_->faults()->ClearRules();
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data) << "the piece holds other bytes";
}

// An administrator removes the folder of claims (empty between closes)
// after a session's close made it: the session's next close, which knows
// the folder, finds it gone at its claim's create, makes it again and
// succeeds; so does a removal after the folder went again.
TEST_P(LateCallTest, FolderOfClaimsRemovedBetweenClosesIsMadeAgain) {
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  const std::string folder =
      server_->LocalPath(std::string("view/") + kClaimFolderName);
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 15);
  ASSERT_EQ(session.Backup("first", kBlockSize, 0), "");
  ASSERT_EQ(session.WriteAndClose(data, kBlockSize), "");
  ASSERT_EQ(rmdir(folder.c_str()), 0);

  ASSERT_EQ(session.Backup("second", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
  EXPECT_EQ(ViewEntries(), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  EXPECT_EQ(session.Remove("first"), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"second"});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
}

// The claim's create is carried out only after the close gave up on it;
// the create's re-send made the claim, and the close succeeded. The late
// create then makes the claim again, after the close released it: a claim
// no close holds. It refuses the removal of the piece and the name's next
// close (7503) for the claim's life at most: a removal or a backup that
// comes after that takes it over.
TEST_P(LateCallTest, ClaimMadeByALateCreateBlocksTheNameForItsLifeAtMost) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), OneShortResendParms()),
            "");
  const std::string data[2] = {PseudoRandomBytes(2 * kBlockSize, 13),
                               PseudoRandomBytes(4 * kBlockSize, 14)};
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  HoldAndCarryOutLate("CreateFile");
  const size_t creates = server_->CallsOf("CreateFile").size();
  EXPECT_EQ(session.WriteAndClose(data[0], kBlockSize), "");
  // The re-send of the claim's create, and the late create.
  ReleaseAndWaitFor("CreateFile", creates, 2);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{kClaim});
  EXPECT_THAT(session.Remove("piece"), kRemovalOfClaimedPiece);
  // The piece itself goes by the service's own tools here, so that the
  // next backup of the name reaches its close.
  ASSERT_EQ(std::remove(server_->LocalPath("view/piece").c_str()), 0);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(session.WriteAndClose(data[1], kBlockSize),
              CloseOfClaimedName("piece"));

  BackUpOnceStale(&session, {ClaimPath("view", kClaim)}, data[1]);
}

// sbtremove2 during a close of the name (its rename merely slow) removes
// nothing of that close: the name is refused while the close holds its
// claim, and so are the names of the temporary form, the claim's own and
// the close's temporary file among them, as an administrator cleaning up
// might give them. The claim stays, so a second backup of the name fails at
// its close, and the first close's rename gives the name its piece. Only
// one close of the name succeeds.
TEST_P(LateCallTest, RemovalDuringACloseIsRefusedAndLeavesItsClaim) {
  HostSession first(table_, ctx_size_);
  HostSession second(table_, ctx_size_);
  ASSERT_EQ(first.Start(*server_, dir_.Path("first"), TransportParms()), "");
  ASSERT_EQ(second.Start(*server_, dir_.Path("second"), TransportParms()), "");
  const std::string data[2] = {PseudoRandomBytes(2 * kBlockSize, 15),
                               PseudoRandomBytes(3 * kBlockSize, 16)};
  ASSERT_EQ(first.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule slow;
  slow.set_method("Rename");
  slow.set_call(static_cast<int64_t>(server_->CallsOf("Rename").size()) + 1);
  slow.set_hold(true);
  server_->AddFault(slow);
  std::string closed;
  std::thread close([&] { closed = first.WriteAndClose(data[0], kBlockSize); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));

  const std::vector<std::string> working = ViewEntries();
  ASSERT_EQ(working.size(), 1u) << testing::PrintToString(working);
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{kClaim});
  EXPECT_THAT(second.Remove("piece"), kRemovalOfClaimedPiece);
  for (const std::string& name :
       {working[0], std::string(kClaim), GetTakeoverFileName("piece", 1)}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(
        second.Remove(name),
        testing::StartsWith("sbtremove2: 7501 Error in removing files, error: "
                            "[kInvalid]: File " +
                            name + " has the form of a temporary file name"));
  }
  const std::string claim_path = std::string(kClaimFolderName) + "/" + kClaim;
  EXPECT_THAT(
      second.Remove(claim_path),
      testing::StartsWith("sbtremove2: 7501 Error in removing files, error: "
                          "[kInvalid]: File " +
                          claim_path + " lies in the folder of claims"));
  EXPECT_EQ(ViewEntries(), working);
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{kClaim});
  ASSERT_EQ(second.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(second.WriteAndClose(data[1], kBlockSize),
              CloseOfClaimedName("piece"));
  server_->ReleaseHeld();
  close.join();
  server_->faults()->ClearRules();
  EXPECT_EQ(closed, "");
  std::string restored;
  ASSERT_EQ(second.Restore("piece", kBlockSize), "");
  EXPECT_EQ(second.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data[0]);
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{});
}

// A claim no close holds (left by a close cut off before its release),
// stale by now: of the backups of the name that close at once, exactly one
// takes it over and names its piece; the others are refused with 7503.
// The claim's life is long against a close, so that no close's own claim
// grows stale while the others look at it, whatever the machine's load.
TEST_P(LateCallTest, OneOfManyClosesTakesOverAStaleClaim) {
  constexpr int kSessions = 3;
  const int64_t life_usecs = 10000000;
  MakeClaimFolder();
  MakeOldFile(ClaimPath("view", kClaim), life_usecs);
  ScopedStorageTimings short_life(TimingsWithClaimLife(life_usecs));
  std::vector<std::unique_ptr<HostSession>> sessions;
  std::vector<std::string> data;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<HostSession>(table_, ctx_size_));
    ASSERT_EQ(
        sessions[i]->Start(*server_, dir_.Path("trace_" + std::to_string(i)),
                           TransportParms()),
        "");
    ASSERT_EQ(sessions[i]->Backup("piece", kBlockSize, 0), "");
    data.push_back(PseudoRandomBytes(2 * kBlockSize, 20 + i));
  }
  StartLine start(kSessions);
  std::vector<std::string> closed(kSessions);
  std::vector<std::thread> closes;
  for (int i = 0; i < kSessions; ++i) {
    closes.emplace_back([&, i] {
      start.ArriveAndWait();
      closed[i] = sessions[i]->WriteAndClose(data[i], kBlockSize);
    });
  }
  for (std::thread& close : closes) close.join();

  int winner = -1;
  for (int i = 0; i < kSessions; ++i) {
    if (closed[i].empty()) {
      EXPECT_EQ(winner, -1)
          << "sessions " << winner << " and " << i << " both closed the piece";
      winner = i;
    } else {
      EXPECT_THAT(closed[i], CloseRefusedByAnother("piece")) << i;
    }
  }
  ASSERT_NE(winner, -1);
  std::string restored;
  ASSERT_EQ(sessions[0]->Restore("piece", kBlockSize), "");
  EXPECT_EQ(sessions[0]->ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data[winner]);
  // The piece, and the marker of the claim's remover.
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  EXPECT_THAT(
      ClaimEntries(),
      testing::ElementsAre(testing::MatchesRegex("piece\\.[0-9]{16}\\.tmp")));
}

// A stale claim, and a close whose takeover marker the service makes only
// after the close gave up on its create (sent once): that close fails, and the
// late marker refuses the name's next close for the marker's own life, counted
// from when it was made; a close after that takes the claim over through a
// marker of its own.
TEST_P(LateCallTest, LateMarkerBlocksTheNameForItsOwnLife) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  const int64_t life_usecs = 1000000;
  ScopedStorageTimings short_life(TimingsWithClaimLife(life_usecs));
  const std::string claim = ClaimPath("view", kClaim);
  MakeClaimFolder();
  MakeOldFile(claim, life_usecs);
  const std::string marker = GetTakeoverFileName("piece", ChangedUsecs(claim));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), OneShortSendParms()),
            "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 38);

  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  // The close's creates: its claim (there already), the probe that tells
  // the service's present, the marker.
  loopback_storage::FaultRule late;
  late.set_method("CreateFile");
  late.set_call(static_cast<int64_t>(server_->CallsOf("CreateFile").size()) +
                3);
  late.set_hold(true);
  late.set_carry_out_late(true);
  server_->AddFault(late);
  EXPECT_THAT(session.WriteAndClose(data, kBlockSize),
              testing::StartsWith("sbtclose2: 7501 "));
  ReleaseAndWaitFor("CreateFile", server_->CallsOf("CreateFile").size(), 1);
  struct stat st;
  ASSERT_EQ(stat(ClaimPath("view", marker).c_str(), &st), 0);

  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(session.WriteAndClose(data, kBlockSize),
              CloseOfClaimedName("piece"));
  BackUpOnceStale(&session, {ClaimPath("view", marker)}, data);
}

// A file of the folder of claims carries a modification time two hours
// ahead (a copy that kept its times from a machine whose clock ran ahead).
// A close holds the claim, its rename merely slow; a second close of the
// name finds the claim seconds old by the service's change times, so live:
// it is refused (7503), and the first close's rename gives the name its
// piece. Only one close of the name succeeds.
TEST_P(LateCallTest, ModificationTimeAheadLeavesALiveClaimLive) {
  HostSession first(table_, ctx_size_);
  HostSession second(table_, ctx_size_);
  ASSERT_EQ(first.Start(*server_, dir_.Path("first"), TransportParms()), "");
  ASSERT_EQ(second.Start(*server_, dir_.Path("second"), TransportParms()), "");
  const std::string data[2] = {PseudoRandomBytes(2 * kBlockSize, 31),
                               PseudoRandomBytes(3 * kBlockSize, 32)};
  MakeClaimFolder();
  const std::string copied = ClaimPath("view", "copied");
  std::ofstream(copied) << "kept its times";
  struct timeval ahead[2];
  gettimeofday(&ahead[0], nullptr);
  ahead[0].tv_sec += 2 * 3600;
  ahead[1] = ahead[0];
  ASSERT_EQ(utimes(copied.c_str(), ahead), 0);

  ASSERT_EQ(first.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(second.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule slow;
  slow.set_method("Rename");
  slow.set_call(static_cast<int64_t>(server_->CallsOf("Rename").size()) + 1);
  slow.set_hold(true);
  server_->AddFault(slow);
  std::string closed;
  std::thread close([&] { closed = first.WriteAndClose(data[0], kBlockSize); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
  EXPECT_THAT(second.WriteAndClose(data[1], kBlockSize),
              CloseOfClaimedName("piece"));
  server_->ReleaseHeld();
  close.join();
  server_->faults()->ClearRules();
  EXPECT_EQ(closed, "");
  EXPECT_THAT(Contents(dir_.Path("second")),
              testing::Not(testing::HasSubstr("Removed the stale claim")));
  std::string restored;
  ASSERT_EQ(second.Restore("piece", kBlockSize), "");
  EXPECT_EQ(second.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data[0]) << "the piece holds the refused bytes";
}

// A claim that a close cut off left behind (its host killed) refuses the
// next close of the name (7503) until it is stale: the host's text says
// until when, by the service's clock, and names the claim; the trace names
// it with its change time and 30 minutes later.
TEST_P(LateCallTest, CloseRefusedByAClaimTellsWhenItTurnsStale) {
  HostSession session(table_, ctx_size_);
  const std::string trace = dir_.Path("trace");
  ASSERT_EQ(session.Start(*server_, trace, TransportParms()), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 33);
  MakeClaimFolder();
  std::ofstream(ClaimPath("view", kClaim)).close();

  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  const std::string closed = session.WriteAndClose(data, kBlockSize);
  const int64_t changed = ChangedUsecs(ClaimPath("view", kClaim));
  const auto utc = [](int64_t usecs) {
    const time_t secs = static_cast<time_t>(usecs / 1000000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(text);
  };
  EXPECT_EQ(closed, "sbtclose2: 7503 sbtclose2: file piece: Claimed until " +
                        utc(changed + StorageOptions().claim_life_usecs) +
                        " (service clock) by .sbt_claims/" + kClaim);
  EXPECT_EQ(session.Info("piece"), "not found");
  EXPECT_THAT(
      Contents(trace),
      testing::HasSubstr("The name /view/piece is claimed by another close or "
                         "removal: /view/.sbt_claims/" +
                         std::string(kClaim) + ", changed at " + utc(changed) +
                         " by the service's clock, stale from " +
                         utc(changed + StorageOptions().claim_life_usecs)));
}

// sbtremove2 of a piece whose first send of the removal the service carries
// out only after the removal gave up on it; the re-send is answered, and
// sbtremove2 succeeds. The removal's claim stays while that send may still
// be carried out, so a new backup of the name is refused at its close
// instead of closing and then losing its piece to the late send. Once the
// late send is carried out and the claim is stale, a backup of the name
// closes and keeps its piece.
TEST_P(LateCallTest, RemovalCarriedOutLateRemovesNoLaterPiece) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"),
                          TransportParms("sbt_grpc_client_timeout_msecs=1000,"
                                         "sbt_num_rpc_retries=1")),
            "");
  const std::string data[2] = {PseudoRandomBytes(2 * kBlockSize, 34),
                               PseudoRandomBytes(3 * kBlockSize, 35)};
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(session.WriteAndClose(data[0], kBlockSize), "");
  HoldAndCarryOutLate("RemoveFile");
  ASSERT_EQ(session.Remove("piece"), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(ClaimEntries(), std::vector<std::string>{kClaim});

  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_THAT(session.WriteAndClose(data[1], kBlockSize),
              CloseOfClaimedName("piece"));
  // The late first send.
  ReleaseAndWaitFor("RemoveFile", server_->CallsOf("RemoveFile").size(), 1);

  BackUpOnceStale(&session, {ClaimPath("view", kClaim)}, data[1]);
}

// The close's rename goes unanswered, with the default settings (no call
// deadline: over SunRPC the ProtoRPC layer sends a call again itself after
// its first timeout, and twice that after the second). The close gives the
// rename up when its send window ends, or, before that, when its own wait
// for the call runs out; it fails, and from then on not one call of the
// close reaches the service, at any layer, on either transport: the
// rename's first timeout is longer than the close's wait, so every send of
// the ProtoRPC layer's own would come after it.
TEST_P(LateCallTest, NoCallOfACloseIsSentOnceItIsGivenUp) {
  constexpr int32_t kFirstTimeoutMsecs = 3000;
  struct Row {
    const char* what;
    int64_t send_window_msecs;
    int64_t call_wait_msecs;  // the caller's wait, cut to this (0: not cut)
  };
  const Row rows[] = {
      {"the send window ends", 2000, 0},
      {"the close's wait ends", StorageOptions().claim_send_window_msecs,
       1000},
  };
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  // Every storage method the close may call.
  const char* const kMethods[] = {"CreateFile", "LookupFileHandle",
                                  "ReadDir",    "Rename",
                                  "RemoveFile", "GetFileSize"};
  const auto received = [this, &kMethods] {
    std::vector<int64_t> counts;
    for (const char* method : kMethods) {
      counts.push_back(server_->faults()->Received(method));
    }
    return counts;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StorageOptions timings = SunrpcFirstTimeout(kFirstTimeoutMsecs);
    timings.claim_send_window_msecs = row.send_window_msecs;
    timings.call_wait_cap_msecs = row.call_wait_msecs;
    ScopedStorageTimings long_first_timeout_short_window(timings);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(
        session.Start(*server_, dir_.Path(std::string("trace ") + row.what),
                      TransportParms()),
        "");
    // A name of its own: the first close leaves its claim (its rename may
    // still be carried out).
    ASSERT_EQ(
        session.Backup("piece" + std::to_string(&row - rows), kBlockSize, 0),
        "");
    // Over SunRPC the service forgets each send of the rename unanswered
    // (a held one would take the re-sends of the same call as its own).
    loopback_storage::FaultRule unanswered;
    unanswered.set_method("Rename");
    unanswered.set_call(server_->faults()->Received("Rename") + 1);
    unanswered.set_times(-1);
    if (GetParam()) {
      unanswered.set_drop_reply(true);
    } else {
      unanswered.set_hold(true);
    }
    server_->AddFault(unanswered);
    const int64_t renames = server_->faults()->Received("Rename");
    EXPECT_THAT(
        session.WriteAndClose(PseudoRandomBytes(kBlockSize, 30), kBlockSize),
        testing::StartsWith("sbtclose2: 7501 "));
    EXPECT_EQ(server_->faults()->Received("Rename"), renames + 1);
    const std::vector<int64_t> sent = received();
    EXPECT_FALSE(server_->faults()->WaitForReceived(
        "Rename", renames + 2,
        std::chrono::milliseconds(kFirstTimeoutMsecs + 1000)));
    EXPECT_EQ(received(), sent);
    server_->faults()->ClearRules();
    server_->ReleaseHeld();
    EXPECT_TRUE(session.End());
  }
}

// ---------------------------------------------------------------------------
// Session calls on a service that answers late or never: the session's
// call timeout bounds each storage call on both transports, and every
// session call returns, failed, once the waits its settings allow are over.

// The service drops its answer to the close's rename (over SunRPC it sends
// none and forgets the call; over gRPC it holds the call past the client's
// deadline). With a short call timeout the rename is sent again well inside
// the close's own wait, the close succeeds and the piece restores whole.
class ShortCallTimeoutTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, ShortCallTimeoutTest, testing::Bool(),
                         TransportName);

TEST_P(ShortCallTimeoutTest, DroppedRenameAnswerIsSentAgainInTime) {
  const bool sunrpc = GetParam();
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  loopback_storage::FaultRule dropped;
  dropped.set_method("Rename");
  dropped.set_call(1);
  if (sunrpc) {
    dropped.set_drop_reply(true);
  } else {
    dropped.set_hold(true);
  }
  server_->AddFault(dropped);
  HostSession session(table_, ctx_size_);
  const std::string settings = TransportParms(
      "sbt_grpc_client_timeout_msecs=1000,sbt_num_rpc_retries=5");
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), settings), "");
  const std::string data = PseudoRandomBytes(3 * kBlockSize, 7);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
  if (sunrpc) {
    EXPECT_EQ(server_->CallsOf("Rename").size(), 2u);
  }
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{"piece"});
  EXPECT_EQ(session.Info("piece"), "found");
  std::string restored;
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data);
}

// Whether one line of `text` holds both `first` and, after it, `second`.
bool LineHolds(const std::string& text, const std::string& first,
               const std::string& second) {
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(first);
    if (at != std::string::npos &&
        line.find(second, at + first.size()) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A SunRPC peer that takes every call and never answers: sbtbackup,
// sbtrestore, sbtinfo2 and sbtremove2 each return -1 once the waits the
// settings allow are over, and the trace gives the reason: with a short
// call timeout, the transport's timeout after the re-sends; with the call
// timeout left to the service options (whose three attempts take
// minutes), the end of the caller's own wait, cut short here.
TEST_F(PieceNameTest, EveryCallReturnsFromAServiceThatNeverAnswers) {
  static constexpr char kTransportTimeout[] =
      "[kTimeout]: Timeout while communicating with the server.";
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  net::SilentPeer silent;
  struct Row {
    const char* what;
    const char* settings;
    int64_t call_wait_msecs;  // the caller's wait, cut to this (0: not cut)
    const char* reason;
  };
  const Row rows[] = {
      {"short call timeout",
       "sbt_grpc_client_timeout_msecs=200,sbt_num_rpc_retries=1", 0,
       kTransportTimeout},
      {"the caller's wait", "sbt_num_rpc_retries=0", 200,
       "No answer from the storage service within 200 ms (the call may be "
       "sent once)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<ScopedStorageTimings> cut;
    if (row.call_wait_msecs > 0) {
      cut = std::make_unique<ScopedStorageTimings>(
          TimingsWithCallWaitCap(row.call_wait_msecs));
    }
    const std::string trace = dir_.Path(std::string("trace ") + row.what);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.Start(*server_, trace,
                            std::string(row.settings) +
                                ",sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                                std::to_string(silent.port())),
              "");
    EXPECT_THAT(session.Backup("piece", kBlockSize, 0),
                testing::StartsWith("sbtbackup: 7501 sbtbackup: "));
    EXPECT_THAT(session.Restore("piece", kBlockSize),
                testing::StartsWith("sbtrestore: 7501 sbtrestore: Error in "
                                    "opening file piece, error: "));
    EXPECT_THAT(session.Info("piece"),
                testing::StartsWith("sbtinfo2: 7501 sbtinfo2: Error in "
                                    "looking for files, error: "));
    EXPECT_THAT(session.Remove("piece"),
                testing::StartsWith("sbtremove2: 7501 Error in removing "
                                    "files, error: "));
    EXPECT_TRUE(session.End());
    const std::string traced = Contents(trace);
    for (const char* failure :
         {"sbtbackup: ", "sbtrestore: Error in opening file piece, error: ",
          "sbtinfo2: Error in looking for files, error: "}) {
      EXPECT_TRUE(LineHolds(traced, failure, row.reason)) << failure;
    }
    // The removal's calls go under the name's claim, whose send window
    // ends each send with the caller's wait: the transport's own timeout
    // may then end the call at that same instant.
    const char kRemoval[] = "Error in removing files, error: ";
    EXPECT_TRUE(LineHolds(traced, kRemoval, row.reason) ||
                LineHolds(traced, kRemoval, kTransportTimeout));
  }
  EXPECT_GE(silent.connections(), 1);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
