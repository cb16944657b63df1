// Catalog-mode pieces through the exported entry points, against the
// loopback storage service, over gRPC and SunRPC: a piece has three names
// (its data file and metadata marker in the data view, its catalog file in
// the catalog view), and for the host they are one piece. A close and a
// removal take the claims of all three before they change any, a backup
// writes and names only the files it made, and a failed backup leaves no
// file under a finished name, whatever call the service carries out late.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/readme_block_for_test.h"
#include "plugins/sbt/service_clock_for_test.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The claim of "piece" in the folder of claims of its directory.
const char kClaim[] = "piece.0000000000000000.tmp";
// The metadata marker of "piece" of database "orcl" without the job.
const char kMarkerDir[] = "view/.sbt_metadata_dir/ORCL";

// What sbtremove2 of "piece" returns while a live claim holds its name.
const auto kRemovalOfClaimedPiece = MatchesRegex(
    "sbtremove2: 7501 Error in removing files, error: \\[kExists\\]: "
    "Claimed until [-0-9]{10} [:0-9]{8} UTC \\(service clock\\) by "
    "\\.sbt_claims/piece\\.0000000000000000\\.tmp");
const char kNameTaken[] =
    "sbtclose2: 7503 sbtclose2: file piece already exists";

class CatalogPieceTest : public LateCallFixture {
 protected:
  // The files of the catalog view, and of its folder of claims.
  std::vector<std::string> CatalogEntries() const {
    return ViewFiles(server_->LocalPath("cat"));
  }
  std::vector<std::string> CatalogClaims() const {
    return ClaimFiles(server_->LocalPath("cat"));
  }


  // Neither the data view nor the marker folder holds a file of "piece",
  // under its name or a temporary one.
  void ExpectNoFileOfThePiece() const {
    for (const std::string& name : ViewEntries()) {
      EXPECT_THAT(name, testing::Not(StartsWith("piece"))) << name;
    }
    EXPECT_EQ(ViewFiles(server_->LocalPath(kMarkerDir)),
              std::vector<std::string>{});
  }

  // Restores "piece" through `session` and expects `data`.
  void ExpectPieceHolds(HostSession* session, const std::string& data) {
    std::string restored;
    ASSERT_EQ(session->Restore("piece", kBlockSize), "");
    EXPECT_EQ(session->ReadAndClose(kBlockSize, &restored), "");
    EXPECT_TRUE(restored == data) << "the piece holds other bytes";
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, CatalogPieceTest, testing::Bool(),
                         TransportName);

// A removal of the piece while its close is under way removes nothing of
// it: while the close writes the record (into the catalog file it made
// under a temporary name) the piece has no name yet, and the removal finds
// none; while the close names the piece it holds the claims of all its
// names, and the removal is refused, touching nothing. Either way the
// close succeeds and the piece restores.
TEST_P(CatalogPieceTest, RemovalDuringACloseRemovesNothingOfIt) {
  struct Row {
    const char* what;
    const char* method;
    int64_t call;  // of the close's calls of `method`
    bool refused;  // the removal meets the close's claims
  };
  const Row rows[] = {
      // The piece's one plain Write, then its record's.
      {"the record's write", "Write", 2, false},
      // The data file's, the marker's, then the catalog file's.
      {"the catalog file's naming", "Rename", 3, true},
  };
  const std::string parms = CatalogParms("");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HostSession closing(table_, ctx_size_);
    HostSession removing(table_, ctx_size_);
    ASSERT_EQ(closing.StartWith(parms, dir_.Path("closing")), "");
    ASSERT_EQ(removing.StartWith(parms, dir_.Path("removing")), "");
    // The removing session has backed up a piece of its own, so it removes
    // data files and markers too.
    ASSERT_EQ(removing.Backup(std::string("other_") + row.method, kBlockSize, 0,
                              "orcl"),
              "");
    ASSERT_EQ(
        removing.WriteAndClose(PseudoRandomBytes(kBlockSize, 41), kBlockSize),
        "");
    const std::string data = PseudoRandomBytes(2 * kBlockSize, 42);
    ASSERT_EQ(closing.Backup("piece", kBlockSize, 0, "orcl"), "");
    HoldNext(row.method, row.call, /*late=*/false);
    std::string closed;
    std::thread close(
        [&] { closed = closing.WriteAndClose(data, kBlockSize); });
    ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
    if (row.refused) {
      EXPECT_THAT(removing.Remove("piece"), kRemovalOfClaimedPiece);
    } else {
      EXPECT_EQ(removing.Remove("piece"), "");
    }
    server_->ReleaseHeld();
    close.join();
    server_->faults()->ClearRules();
    EXPECT_EQ(closed, "");
    ExpectPieceHolds(&removing, data);
    EXPECT_EQ(removing.Info("piece"), "found");
    EXPECT_EQ(CatalogClaims(), std::vector<std::string>{});
    // The next row backs the name up anew.
    ASSERT_EQ(removing.Remove("piece"), "");
  }
}

// Backup A of the piece is open when another session removes the piece
// (there is none yet: A's catalog file has a temporary name of A's own)
// and backup B of it closes. A's close finds the name taken and fails with
// 7503; its sbtend, had it not closed, removes only A's own files. B's
// record and piece stay, with the coordinator job (each backup in its own
// snapshot view) and without.
TEST_P(CatalogPieceTest, BackupTouchesOnlyTheCatalogFileItMade) {
  struct Row {
    const char* what;
    bool with_job;
    bool a_closes;
  };
  const Row rows[] = {
      {"without the job", false, true},
      {"with the job", true, true},
      {"A never closes", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string parms = CatalogParms("", "view", row.with_job);
    HostSession a(table_, ctx_size_);
    HostSession b(table_, ctx_size_);
    HostSession other(table_, ctx_size_);
    ASSERT_EQ(a.StartWith(parms, dir_.Path("a")), "");
    ASSERT_EQ(b.StartWith(parms, dir_.Path("b")), "");
    ASSERT_EQ(other.StartWith(parms, dir_.Path("other")), "");
    const std::string data[2] = {PseudoRandomBytes(2 * kBlockSize, 43),
                                 PseudoRandomBytes(3 * kBlockSize, 44)};

    ASSERT_EQ(a.Backup("piece", kBlockSize, 0, "orcl"), "");
    EXPECT_EQ(other.Remove("piece"), "");
    ASSERT_EQ(b.Backup("piece", kBlockSize, 0, "orcl"), "");
    EXPECT_EQ(b.WriteAndClose(data[1], kBlockSize), "");
    if (row.a_closes) {
      EXPECT_EQ(a.WriteAndClose(data[0], kBlockSize), kNameTaken);
    } else {
      EXPECT_TRUE(a.End());
    }
    ExpectPieceHolds(&other, data[1]);
    EXPECT_EQ(CatalogEntries(), std::vector<std::string>{"piece"});
    EXPECT_EQ(CatalogClaims(), std::vector<std::string>{});
    ASSERT_EQ(b.Remove("piece"), "");
  }
}

// A's record is written into the catalog file A made under a temporary
// name; the service carries that Write out only after A gave up on it and
// failed. Backup B of the name into another data view closes meanwhile.
// The late Write lands in A's temporary file, gone by then, never in B's
// catalog file: B's piece restores.
TEST_P(CatalogPieceTest, RecordWriteCarriedOutLateChangesNoLaterRecord) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession a(table_, ctx_size_);
  HostSession b(table_, ctx_size_);
  // One send per call: A gives its held Write up after its deadline.
  ASSERT_EQ(a.StartWith(CatalogParms("sbt_grpc_client_timeout_msecs=5000,"
                                     "sbt_num_rpc_retries=0"),
                        dir_.Path("a")),
            "");
  ASSERT_EQ(b.StartWith(CatalogParms("", "view2"), dir_.Path("b")), "");
  const std::string data[2] = {PseudoRandomBytes(2 * kBlockSize, 45),
                               PseudoRandomBytes(3 * kBlockSize, 46)};
  ASSERT_EQ(a.Backup("piece", kBlockSize, 0, "orcl"), "");
  // The piece's one plain Write, then its record's.
  HoldNext("Write", 2, /*late=*/true);
  const size_t writes = server_->CallsOf("Write").size();
  EXPECT_THAT(a.WriteAndClose(data[0], kBlockSize),
              StartsWith("sbtclose2: 7501 WriteMetadataFile: Error in "
                         "closing file piece"));
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{});

  ASSERT_EQ(b.Backup("piece", kBlockSize, 0, "orcl"), "");
  EXPECT_EQ(b.WriteAndClose(data[1], kBlockSize), "");
  // A's Write, then B's two.
  ReleaseAndWaitFor("Write", writes, 4);
  ExpectPieceHolds(&a, data[1]);
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{"piece"});
  EXPECT_THAT(Contents(server_->LocalPath("cat/piece")),
              testing::HasSubstr("mount_path: \"dummy_vip:/view2\""));
}

// A name no finished file may have is refused by sbtbackup before anything
// is made, in catalog mode as without it: the temporary form (a temporary
// file's, a claim's, a takeover marker's), the folder of claims, and a name
// too long for its claim's.
TEST_P(CatalogPieceTest, NamesNoFinishedFileMayHaveAreRefusedAtBackup) {
  const std::string too_long(kMaxFinishedNameBytes + 1, 'n');
  const struct {
    std::string name;
    const char* refusal;  // the start of the host's text
  } kNames[] = {
      {"x.1234567890123456.tmp",
       "sbtbackup: 7501 sbtbackup: File x.1234567890123456.tmp has the form "
       "of a temporary file name"},
      {"x.0000000000000000.tmp",
       "sbtbackup: 7501 sbtbackup: File x.0000000000000000.tmp has the form "
       "of a temporary file name"},
      {"x.8217654321098765.tmp",
       "sbtbackup: 7501 sbtbackup: File x.8217654321098765.tmp has the form "
       "of a temporary file name"},
      {kClaimFolderName,
       "sbtbackup: 7501 sbtbackup: File .sbt_claims lies in the folder of "
       "claims"},
      {too_long,
       "sbtbackup: 7501 sbtbackup: File name of 235 bytes is too long"},
  };
  for (const bool catalog : {false, true}) {
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(
        catalog ? session.StartWith(CatalogParms(""), dir_.Path("cat"))
                : session.Start(*server_, dir_.Path("plain"), TransportParms()),
        "");
    for (const auto& c : kNames) {
      SCOPED_TRACE(std::string(catalog ? "catalog mode: " : "") + c.name);
      const size_t creates = server_->CallsOf("CreateFile").size() +
                             server_->CallsOf("CreateDirectory").size();
      EXPECT_THAT(session.Backup(c.name, kBlockSize, 0, "orcl"),
                  StartsWith(c.refusal));
      EXPECT_EQ(server_->CallsOf("CreateFile").size() +
                    server_->CallsOf("CreateDirectory").size(),
                creates);
    }
  }
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{});
}

// The first send of the catalog file's removal is carried out but its
// answer lost; the re-send finds the file gone, and sbtremove2 succeeds.
// The claim of the catalog file stays, since that first send might have
// landed later: backup B of the name closes with 7503 and leaves no file
// of its own behind, under the name or a temporary one. Once the claim is
// stale, a backup of the name closes and restores.
TEST_P(CatalogPieceTest, LostCatalogRemovalLeavesNoFileUnderTheName) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  const std::string parms = CatalogParms(kOneShortResend);
  HostSession a(table_, ctx_size_);
  HostSession remover(table_, ctx_size_);
  ASSERT_EQ(a.StartWith(parms, dir_.Path("a")), "");
  ASSERT_EQ(remover.StartWith(parms, dir_.Path("remover")), "");
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 47);
  ASSERT_EQ(a.Backup("piece", kBlockSize, 0, "orcl"), "");
  ASSERT_EQ(a.WriteAndClose(data, kBlockSize), "");

  // The removing session has backed a piece of its own up, so it removes
  // the piece's catalog file, then its marker and data file.
  ASSERT_EQ(remover.Backup("other", kBlockSize, 0, "orcl"), "");
  ASSERT_EQ(remover.WriteAndClose(data, kBlockSize), "");
  loopback_storage::FaultRule lost;
  lost.set_method("RemoveFile");
  lost.set_call(static_cast<int64_t>(server_->CallsOf("RemoveFile").size()) +
                1);
  lost.set_after_operation(true);
  if (GetParam()) {
    lost.set_protorpc_status(3);  // kServiceError
  } else {
    lost.set_grpc_status(14);  // UNAVAILABLE
  }
  server_->AddFault(lost);
  EXPECT_EQ(remover.Remove("piece"), "");
  server_->faults()->ClearRules();
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{"other"});
  EXPECT_EQ(CatalogClaims(), std::vector<std::string>{kClaim});
  EXPECT_THAT(ViewEntries(), testing::Not(testing::Contains("piece")));

  ASSERT_EQ(a.Backup("piece", kBlockSize, 0, "orcl"), "");
  EXPECT_THAT(a.WriteAndClose(data, kBlockSize), CloseOfClaimedName("piece"));
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{"other"});
  for (const std::string& name : ViewEntries()) {
    EXPECT_THAT(name, testing::Not(StartsWith("piece"))) << name;
  }
  EXPECT_EQ(a.Info("piece"), "not found");

  BackUpOnceStale(&a, {ClaimPath("cat", kClaim)}, data, "orcl");
}

// A close whose catalog file cannot be named (the service refuses its
// rename) takes the piece's data file and marker away again, under their
// claims; the first send of each of those removals is carried out only
// after the close gave up on it, and the re-sends are answered. While the
// late sends may still land, the claims of both names stay: backup B of
// the name is refused at its close. Once they have landed and the claims
// are stale, a backup of the name closes and restores whole.
TEST_P(CatalogPieceTest, UndoneNamesCarriedOutLateRemoveNoLaterPiece) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  const std::string parms = CatalogParms(kOneShortResend);
  HostSession a(table_, ctx_size_);
  HostSession b(table_, ctx_size_);
  ASSERT_EQ(a.StartWith(parms, dir_.Path("a")), "");
  ASSERT_EQ(b.StartWith(parms, dir_.Path("b")), "");
  const std::string data[2] = {PseudoRandomBytes(2 * kBlockSize, 48),
                               PseudoRandomBytes(3 * kBlockSize, 49)};
  ASSERT_EQ(a.Backup("piece", kBlockSize, 0, "orcl"), "");
  // The close's renames: the data file, the marker, the catalog file.
  loopback_storage::FaultRule refused;
  refused.set_method("Rename");
  refused.set_call(static_cast<int64_t>(server_->CallsOf("Rename").size()) + 3);
  refused.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(refused);
  // The close's RemoveFile calls after that: the catalog file's temporary
  // file (which settles its rename), then the first sends of the marker's
  // removal and the data file's, which go together (2 and 3, in either
  // order), then their re-sends, after a second without an answer.
  loopback_storage::FaultRule held;
  held.set_method("RemoveFile");
  held.set_call(static_cast<int64_t>(server_->CallsOf("RemoveFile").size()) +
                2);
  held.set_times(2);
  held.set_hold(true);
  held.set_carry_out_late(true);
  server_->AddFault(held);
  EXPECT_THAT(a.WriteAndClose(data[0], kBlockSize),
              StartsWith("sbtclose2: 7501 WriteMetadataFile: Error in "
                         "closing file piece,"));
  ASSERT_TRUE(server_->WaitForHeld(2, std::chrono::minutes(5)));
  EXPECT_THAT(ViewEntries(),
              testing::Not(testing::Contains(StartsWith("piece"))));
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{});

  ASSERT_EQ(b.Backup("piece", kBlockSize, 0, "orcl"), "");
  EXPECT_THAT(b.WriteAndClose(data[1], kBlockSize),
              CloseOfClaimedName("piece"));
  // Both late sends: the marker's removal and the data file's.
  const size_t before = server_->CallsOf("RemoveFile").size();
  ReleaseAndWaitFor("RemoveFile", before, 2);
  std::vector<std::string> late;
  for (const auto& call : server_->CallsOf("RemoveFile")) {
    const auto* arg =
        call.request_as<bridge::ddw_portal::stub::RemoveFileArg>();
    late.push_back(arg->parent_dir_name() + arg->file_name());
  }
  late.erase(late.begin(), late.begin() + before);
  EXPECT_THAT(late, testing::UnorderedElementsAre(
                        "/view/piece", "/view/.sbt_metadata_dir/ORCL/piece"));

  BackUpOnceStale(&b,
                  {ClaimPath("view", kClaim), ClaimPath(kMarkerDir, kClaim)},
                  data[1], "orcl");
  EXPECT_EQ(a.Info("piece"), "found");
}

// A close or removal of one of the piece's names is under way (its claim
// is live: the catalog file's, the data file's or the marker's) when a
// close of the piece takes its claims: the close is refused with 7503 and
// leaves nothing of the piece, under its names or temporary ones; the
// claims it took before the refusal are released, and only the live one
// stays.
TEST_P(CatalogPieceTest, CloseIsRefusedWhileAnyOfItsNamesIsClaimed) {
  const char* const kFolders[] = {"cat", "view", kMarkerDir};
  for (const char* const claimed : kFolders) {
    SCOPED_TRACE(claimed);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(CatalogParms("sbt_num_rpc_retries=0"),
                                dir_.Path("trace")),
              "");
    ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "orcl"), "");
    boost::filesystem::create_directories(
        server_->LocalPath(std::string(claimed) + "/" + kClaimFolderName));
    std::ofstream(ClaimPath(claimed, kClaim)).close();
    const std::string folder =
        claimed == std::string(kMarkerDir) ? ".sbt_metadata_dir/ORCL/" : "";
    EXPECT_THAT(
        session.WriteAndClose(PseudoRandomBytes(kBlockSize, 39), kBlockSize),
        CloseOfClaimedName("piece", folder));
    EXPECT_EQ(session.Info("piece"), "not found");
    ExpectNoFileOfThePiece();
    EXPECT_EQ(CatalogEntries(), std::vector<std::string>{});
    for (const char* const folder : kFolders) {
      EXPECT_EQ(ClaimFiles(server_->LocalPath(folder)),
                folder == claimed ? std::vector<std::string>{kClaim}
                                  : std::vector<std::string>{})
          << folder;
    }
    std::remove(ClaimPath(claimed, kClaim).c_str());
  }
}

// A forward step of a close takes every re-send its settings allow, past
// the close's send window: the catalog file's rename is held (and carried
// out once let go), or the marker's rename is refused for now every time.
// The close's forward steps end two send schedules before the window does,
// so the failed rename is settled (its temporary file removed) and the
// names the close gave files are removed again, all within the window:
// the close fails and leaves nothing of the piece under any of its names,
// also once the held renames are carried out late, and no claim stays.
// A send schedule is a third of the window here, 4 s: the steps before
// the failing rename, and the undo after it, have seconds each, and each
// send a deadline of 2 s, which a busy machine needs too.
TEST_P(CatalogPieceTest, CloseUndoesItsNamesWhateverAForwardStepTakes) {
  struct Row {
    const char* what;
    int64_t rename;  // the close's Rename that fails: data, marker, catalog
    bool held;       // held (carried out when let go), else refused for now
    const char* settings;  // re-sends that reach past the window
  };
  const Row rows[] = {
      {"the catalog file's rename held", 3, true,
       "sbt_grpc_client_timeout_msecs=2000,sbt_num_rpc_retries=10"},
      {"the marker's rename refused for now", 2, false,
       "sbt_grpc_client_timeout_msecs=2000,sbt_num_rpc_retries=1000"},
  };
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  ScopedStorageTimings short_window(TimingsWithClaimSendWindow(12000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(CatalogParms(row.settings), dir_.Path("a")),
              "");
    ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "orcl"), "");
    loopback_storage::FaultRule failing;
    failing.set_method("Rename");
    failing.set_call(server_->faults()->Received("Rename") + row.rename);
    failing.set_times(-1);
    if (row.held) {
      failing.set_hold(true);
      failing.set_carry_out_late(true);
    } else {
      failing.set_storage_error(5);
    }
    server_->AddFault(failing);
    EXPECT_THAT(session.WriteAndClose(PseudoRandomBytes(2 * kBlockSize, 50),
                                      kBlockSize),
                StartsWith("sbtclose2: 7501 "));
    // Every rename the service received is carried out (or refused) now.
    server_->ReleaseHeld();
    thread::WaitUntil([&] {
      return static_cast<int64_t>(server_->CallsOf("Rename").size()) ==
             server_->faults()->Received("Rename");
    });
    server_->faults()->ClearRules();
    EXPECT_EQ(session.Info("piece"), "not found");
    ExpectNoFileOfThePiece();
    EXPECT_EQ(CatalogEntries(), std::vector<std::string>{});
    for (const char* folder : {"cat", "view", kMarkerDir}) {
      EXPECT_EQ(ClaimFiles(server_->LocalPath(folder)),
                std::vector<std::string>{})
          << folder;
    }
    const std::string data = PseudoRandomBytes(3 * kBlockSize, 51);
    ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "orcl"), "");
    EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
    ExpectPieceHolds(&session, data);
    ASSERT_EQ(session.Remove("piece"), "");
  }
}

// The catalog file's rename is refused, and so is every removal after the
// one that settles it, for now, until the close's send window ends: the
// data file and the marker that the close named keep their files. The
// host's text names both, and what they hold is no listed piece. The
// close's steps up to the failed rename have the window less two send
// schedules of 2 s: seconds, which a busy machine needs too.
TEST_P(CatalogPieceTest, UndoRefusedToTheEndNamesWhatStays) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  ScopedStorageTimings short_window(TimingsWithClaimSendWindow(10000));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(CatalogParms(kOneShortResend), dir_.Path("a")),
            "");
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "orcl"), "");
  loopback_storage::FaultRule refused;
  refused.set_method("Rename");
  refused.set_call(server_->faults()->Received("Rename") + 3);
  refused.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(refused);
  // The removal of the catalog file's temporary file is answered; every
  // removal after it is refused for now.
  RefuseEvery("RemoveFile", 5, 2);
  EXPECT_THAT(
      session.WriteAndClose(PseudoRandomBytes(2 * kBlockSize, 52), kBlockSize),
      StartsWith("sbtclose2: 7501 WriteMetadataFile: Error in closing file "
                 "piece (leaving data, marker: removal refused),"));
  server_->faults()->ClearRules();
  EXPECT_THAT(ViewEntries(), testing::Contains("piece"));
  EXPECT_EQ(ViewFiles(server_->LocalPath(kMarkerDir)),
            std::vector<std::string>{"piece"});
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{});
  EXPECT_EQ(session.Info("piece"), "not found");
}

// The service carries the data file's rename out only after the close gave
// up on it, and answers every removal "busy": the rename is not settled.
// The close fails (7501) saying that the data file's name may still get
// the piece's data; once the rename is carried out, the data view holds
// the data file and no record names it, as the host was told.
TEST_P(CatalogPieceTest, UnsettledDataFileRenameIsTold) {
  constexpr int kStorageBusy = 5;
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  // The removals are refused for now until the settling phase ends, one
  // call deadline before the window's last.
  ScopedStorageTimings short_window(TimingsWithClaimSendWindow(10000));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(CatalogParms(kOneShortSend), dir_.Path("a")), "");
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "orcl"), "");
  // The close's first Rename: the data file's.
  HoldNext("Rename", 1, /*late=*/true);
  RefuseEvery("RemoveFile", kStorageBusy);
  const size_t renames = server_->CallsOf("Rename").size();
  const std::string closed =
      session.WriteAndClose(PseudoRandomBytes(2 * kBlockSize, 56), kBlockSize);
  EXPECT_THAT(closed, MatchesRegex("sbtclose2: 7501 sbtclose2: Error in "
                                   "closing file piece \\(leaving data: "
                                   "unsettled( until [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "UTC)?\\), error: \\[k[A-Za-z]+\\]: .*\n"));
  server_->ReleaseHeld();
  thread::WaitUntil(
      [&] { return server_->CallsOf("Rename").size() >= renames + 1; });
  server_->faults()->ClearRules();
  EXPECT_THAT(ViewEntries(), testing::Contains("piece"));
  EXPECT_THAT(CatalogEntries(), testing::Not(testing::Contains("piece")));
  EXPECT_EQ(session.Info("piece"), "not found");
}

// The service carries the catalog file's rename out only after the close
// gave up on it, and refuses every removal, the one of the temporary
// catalog file that would settle the rename included: the record may still
// get its name. The close fails (7501) and sends no removal of the data
// file or the marker, which that record names: its text says that the
// catalog file's name may still change, and until when, and keeps the
// cause within the host's 160 characters. Once the rename is carried out,
// the piece is listed and restores whole.
TEST_P(CatalogPieceTest, UnsettledRecordKeepsWhatItNames) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(CatalogParms(kOneShortSend), dir_.Path("a")), "");
  const std::string data = PseudoRandomBytes(3 * kBlockSize, 57);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "orcl"), "");
  // The data file's rename, the marker's, then the catalog file's.
  HoldNext("Rename", 3, /*late=*/true);
  RefuseEvery("RemoveFile", kStoragePermissionDenied);
  const size_t removals = server_->CallsOf("RemoveFile").size();
  const std::string closed = session.WriteAndClose(data, kBlockSize);
  // What stays, and why: the times go before the cause does.
  EXPECT_THAT(closed, MatchesRegex("sbtclose2: 7501 WriteMetadataFile: Error "
                                   "in closing file piece \\(leaving record: "
                                   "unsettled( until [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "UTC)?; data, marker: kept\\), error: "
                                   "\\[k[A-Za-z]+\\]: .*\n"));
  EXPECT_LE(closed.size(), std::string("sbtclose2: 7501 ").size() + 160);
  std::vector<std::string> removed;
  const auto calls = server_->CallsOf("RemoveFile");
  for (size_t i = removals; i < calls.size(); ++i) {
    const auto* arg =
        calls[i].request_as<bridge::ddw_portal::stub::RemoveFileArg>();
    removed.push_back(arg->parent_dir_name() + arg->file_name());
  }
  EXPECT_THAT(removed, testing::Not(testing::Contains("/view/piece")));
  EXPECT_THAT(removed, testing::Not(testing::Contains(
                           "/view/.sbt_metadata_dir/ORCL/piece")));
  // The late rename gives the record its name.
  server_->ReleaseHeld();
  thread::WaitUntil([&] {
    const std::vector<std::string> records = CatalogEntries();
    return std::find(records.begin(), records.end(), "piece") != records.end();
  });
  server_->faults()->ClearRules();
  EXPECT_EQ(session.Info("piece"), "found");
  ExpectPieceHolds(&session, data);
}

// The service carries the catalog file's rename out only after the close
// gave up on it, and refuses both removals of the temporary catalog file:
// the close's, which would settle the rename, and the one the failed close
// makes of its temporary files at last. Every other call is answered, the
// claims' releases included. The record may still land, so the data file
// and the marker keep their files and, with the catalog file's, their
// claims: a new backup of the name gets the claim's text, and a session on
// the data view without a catalog view cannot remove either file. Once the
// rename is carried out, the piece is listed and restores whole.
TEST_P(CatalogPieceTest, UnsettledRecordKeepsTheClaimsOfWhatItNames) {
  constexpr int kStoragePermissionDenied = 11;  // not re-sent
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  const std::string parms = CatalogParms(kOneShortSend);
  const std::string data = PseudoRandomBytes(3 * kBlockSize, 58);
  // The data file's rename, the marker's, then the catalog file's.
  const size_t renames = server_->CallsOf("Rename").size() + 3;
  {
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(parms, dir_.Path("a")), "");
    ASSERT_EQ(session.Backup("piece", kBlockSize, 0, "orcl"), "");
    ASSERT_EQ(session.Write(data, kBlockSize), "");
    HoldNext("Rename", 3, /*late=*/true);
    // The close's removals: the one that settles the catalog file's
    // rename; with the claims kept, none releases one; then those of the
    // temporary files of the data file, the marker (both renamed) and the
    // catalog file.
    const int64_t removals = server_->faults()->Received("RemoveFile");
    for (const int64_t nth : {1, 4}) {
      loopback_storage::FaultRule refused;
      refused.set_method("RemoveFile");
      refused.set_call(removals + nth);
      refused.set_storage_error(kStoragePermissionDenied);
      server_->AddFault(refused);
    }
    EXPECT_THAT(session.Close(),
                MatchesRegex("sbtclose2: 7501 WriteMetadataFile: Error in "
                             "closing file piece \\(leaving record: "
                             "unsettled( until [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "UTC)?; data, marker: kept\\), error: .*"));
    EXPECT_THAT(CatalogClaims(), testing::Contains(kClaim));
    EXPECT_THAT(ClaimEntries(), testing::Contains(kClaim));
    EXPECT_THAT(ClaimFiles(server_->LocalPath(kMarkerDir)),
                testing::Contains(kClaim));
    EXPECT_THAT(session.Backup("piece", kBlockSize, 0, "orcl"),
                MatchesRegex("sbtbackup: 7503 sbtbackup: file piece: Claimed "
                             "until [-0-9]{10} [:0-9]{8} UTC \\(service "
                             "clock\\) by "
                             "\\.sbt_claims/piece\\.0000000000000000\\.tmp"));
    // Settings are the process's: the catalog session ends first.
    EXPECT_TRUE(session.End());
  }
  HostSession plain(table_, ctx_size_);
  ASSERT_EQ(plain.Start(*server_, dir_.Path("plain"), TransportParms()), "");
  for (const char* name : {"piece", ".sbt_metadata_dir/ORCL/piece"}) {
    EXPECT_THAT(plain.Remove(name),
                StartsWith("sbtremove2: 7501 Error in removing files, error: "
                           "[kExists]: Claimed until "))
        << name;
  }
  EXPECT_TRUE(plain.End());

  // The late rename gives the record its name.
  server_->ReleaseHeld();
  thread::WaitUntil(
      [&] { return server_->CallsOf("Rename").size() >= renames; });
  server_->faults()->ClearRules();
  EXPECT_THAT(CatalogEntries(), testing::Contains("piece"));
  HostSession reader(table_, ctx_size_);
  ASSERT_EQ(reader.StartWith(parms, dir_.Path("reader")), "");
  EXPECT_EQ(reader.Info("piece"), "found");
  ExpectPieceHolds(&reader, data);
}

// A data file and its marker that no catalog record names (left by a
// removal from a session that removes catalog files alone, as by a close
// cut off before its catalog file's rename): a catalog-mode backup of the
// name is refused saying so, and a session on the data view without a
// catalog view removes both, each under its claim, as the README's
// clean-up tells; the name is then backed up anew.
TEST_P(CatalogPieceTest, DataFileWithoutARecordIsToldAndRemovedByItsView) {
  const std::string parms = CatalogParms("");
  HostSession backer(table_, ctx_size_);
  HostSession deleter(table_, ctx_size_);
  ASSERT_EQ(backer.StartWith(parms, dir_.Path("backer")), "");
  ASSERT_EQ(deleter.StartWith(parms, dir_.Path("deleter")), "");
  ASSERT_EQ(backer.Backup("piece", kBlockSize, 0, "orcl"), "");
  ASSERT_EQ(backer.WriteAndClose(PseudoRandomBytes(kBlockSize, 53), kBlockSize),
            "");
  ASSERT_EQ(deleter.Remove("piece"), "");
  EXPECT_EQ(CatalogEntries(), std::vector<std::string>{});
  EXPECT_THAT(ViewEntries(), testing::Contains("piece"));

  EXPECT_EQ(backer.Backup("piece", kBlockSize, 0, "orcl"),
            "sbtbackup: 7503 sbtbackup: file piece already exists in the "
            "data view, and no catalog record names it");
  // Settings are the process's: the catalog sessions end first.
  EXPECT_TRUE(backer.End());
  EXPECT_TRUE(deleter.End());
  HostSession plain(table_, ctx_size_);
  ASSERT_EQ(plain.Start(*server_, dir_.Path("plain"), TransportParms()), "");
  EXPECT_EQ(plain.Remove(std::vector<std::string>{
                "piece", ".sbt_metadata_dir/ORCL/piece"}),
            "");
  EXPECT_TRUE(plain.End());
  ExpectNoFileOfThePiece();
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 54);
  HostSession again(table_, ctx_size_);
  ASSERT_EQ(again.StartWith(parms, dir_.Path("again")), "");
  ASSERT_EQ(again.Backup("piece", kBlockSize, 0, "orcl"), "");
  EXPECT_EQ(again.WriteAndClose(data, kBlockSize), "");
  ExpectPieceHolds(&again, data);
}

// The README's clean-up, run as written (sbt_cleanup's listing, then its
// removal of what it lists safe), while a close of "piece" is held between
// its data file's rename and its catalog file's: the close's claims are
// live, so the listing gives the name as not yet safe, whatever the data
// file's age, and the removal leaves it alone; a true leftover ("left",
// whose catalog file a session that removes catalog files alone removed)
// is listed safe and removed with its marker. Once the close has finished,
// the name has a record and is not listed at all, and the piece restores
// whole.
TEST_P(CatalogPieceTest, ReadmeCleanUpLeavesOutAClosingPiece) {
  const std::string parms = CatalogParms("");
  // The block as written, its parameter text the test's and sbt_cleanup
  // the build's.
  const auto readme_command = [&](const std::string& block) {
    const std::string written = ReadmeBlock(block);
    EXPECT_THAT(written, testing::HasSubstr("sbt_cleanup "));
    std::string command;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PARMS=", 0) == 0) line = "PARMS='" + parms + "'";
      command += line + "\n";
    }
    const std::string script = dir_.Path(block + ".sh");
    std::ofstream(script) << command;
    const std::string bin =
        boost::filesystem::path(SBT_CLEANUP).parent_path().string();
    int status = 0;
    const std::string printed = RunCommand(
        "PATH=" + bin + ":$PATH SBT_CONFIG=/nonexistent/sbt_config.cfg bash " +
            script,
        &status);
    EXPECT_EQ(status, 0) << script << "\n" << printed;
    return printed;
  };

  HostSession closer(table_, ctx_size_);
  HostSession deleter(table_, ctx_size_);
  ASSERT_EQ(closer.StartWith(parms, dir_.Path("closer")), "");
  ASSERT_EQ(deleter.StartWith(parms, dir_.Path("deleter")), "");
  ASSERT_EQ(closer.Backup("left", kBlockSize, 0, "orcl"), "");
  ASSERT_EQ(closer.WriteAndClose(PseudoRandomBytes(kBlockSize, 55), kBlockSize),
            "");
  ASSERT_EQ(deleter.Remove("left"), "");

  const std::string data = PseudoRandomBytes(2 * kBlockSize, 56);
  ASSERT_EQ(closer.Backup("piece", kBlockSize, 0, "orcl"), "");
  // The data file's, the marker's, then the catalog file's.
  HoldNext("Rename", 3, /*late=*/false);
  std::string closed;
  std::thread close([&] { closed = closer.WriteAndClose(data, kBlockSize); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
  const std::string while_closing = readme_command("cleanup-list");
  const std::string removed = readme_command("cleanup-remove");
  server_->ReleaseHeld();
  close.join();
  server_->faults()->ClearRules();
  EXPECT_EQ(closed, "");
  EXPECT_THAT(while_closing,
              testing::ContainsRegex("(^|\n)not-yet unrecorded-file [0-9hms]+ "
                                     "'/view/piece' .*live"));
  EXPECT_THAT(while_closing,
              testing::ContainsRegex("(^|\n)safe unrecorded-file [0-9hms]+ "
                                     "'/view/left' "));
  EXPECT_EQ(removed,
            "removed unrecorded-file '/view/left': removed, with its "
            "metadata markers\n");
  EXPECT_THAT(readme_command("cleanup-list"),
              testing::Not(testing::HasSubstr("/view/")));
  EXPECT_THAT(ViewEntries(), testing::Not(testing::Contains("left")));
  EXPECT_TRUE(deleter.End());
  HostSession reader(table_, ctx_size_);
  ASSERT_EQ(reader.StartWith(parms, dir_.Path("reader")), "");
  EXPECT_EQ(reader.Info("piece"), "found");
  ExpectPieceHolds(&reader, data);
}

// A removal from a session whose data view has no folder of metadata
// markers for its database yet (its piece still open, of a database not
// backed up there before; with the coordinator job, every session's
// snapshot view starts so): a name whose folder does not exist has no
// file, so its claim needs none, and the piece's catalog file goes.
TEST_P(CatalogPieceTest, RemovalFindsNoFolderOfMarkersAndRemovesTheRest) {
  for (const bool with_job : {false, true}) {
    SCOPED_TRACE(with_job ? "with the job" : "without the job");
    const std::string parms = CatalogParms("", "view", with_job);
    HostSession backer(table_, ctx_size_);
    HostSession remover(table_, ctx_size_);
    ASSERT_EQ(backer.StartWith(parms, dir_.Path("backer")), "");
    ASSERT_EQ(remover.StartWith(parms, dir_.Path("remover")), "");
    ASSERT_EQ(backer.Backup("piece", kBlockSize, 0, "orcl"), "");
    ASSERT_EQ(
        backer.WriteAndClose(PseudoRandomBytes(kBlockSize, 55), kBlockSize),
        "");
    // Open, of a database whose markers have no folder yet.
    ASSERT_EQ(remover.Backup("other", kBlockSize, 0, "newdb"), "");
    EXPECT_EQ(remover.Remove("piece"), "");
    EXPECT_EQ(remover.Info("piece"), "not found");
    EXPECT_THAT(CatalogEntries(), testing::Not(testing::Contains("piece")));
    EXPECT_TRUE(remover.End());
    EXPECT_TRUE(backer.End());
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
