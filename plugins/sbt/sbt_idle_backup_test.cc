// Backups held open and idle, through the exported entry points, against
// the loopback storage service, over gRPC and SunRPC: while its session
// lives, an open backup keeps the change times of its temporary files fresh
// on the service, by writing each file's first byte again, so that the
// clean-up (sbt_cleanup), which goes by change times, never takes them for
// leftovers. A touch that fails or lands late costs the backup nothing, and
// the touches end with the session.

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/temp_file_names.h"
#include "plugins/sbt/tools/cleanup_command.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using bridge::ddw_portal::stub::WriteArg;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// The checks of the files kept fresh come this often in these tests.
constexpr int32_t kTouchIntervalMsecs = 100;

// The timings of sessions whose files are looked at every
// kTouchIntervalMsecs.
StorageOptions ShortTouchInterval() {
  StorageOptions timings = StorageOptionsInForce();
  timings.temp_file_touch_interval_msecs = kTouchIntervalMsecs;
  return timings;
}

// The claim life of the clean-up that runs past the idle backups: files
// touched every 100 ms are never this old.
constexpr int64_t kThirtyMinutesUsecs = 3000000;

// A wait for something the library does within a few touch intervals; on a
// loaded machine it may take far longer, never this long.
constexpr std::chrono::seconds kEventWait(60);

// Waits until `done` holds, at most kEventWait; whether it held.
bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kEventWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs sbt_cleanup's removal of every leftover listed safe, in this
// process, with the claim life shortened to kThirtyMinutesUsecs, on the
// views of the parameter text `parms`; returns what it printed, and
// expects it to succeed.
std::string RunCleanupRemoval(const std::string& parms) {
  StorageOptions timings = ShortTouchInterval();
  timings.claim_life_usecs = kThirtyMinutesUsecs;
  ScopedStorageTimings short_life(timings);
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  EXPECT_EQ(RunCleanupCommand({"remove", parms, "--all"}, out, err),
            kCleanupExitOk);
  std::string printed;
  for (FILE* file : {out, err}) {
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) {
      printed.append(buffer, n);
    }
    fclose(file);
  }
  return printed;
}

class IdleBackupTest : public LateCallFixture {
 protected:
  // The paths, on the service's disk, of the temporary files in the folder
  // of the view `view`.
  std::vector<std::string> TempFiles(const std::string& view) const {
    std::vector<std::string> paths;
    for (const std::string& name : ViewFiles(server_->LocalPath(view))) {
      if (IsTempFileName(name)) {
        paths.push_back(server_->LocalPath(view + "/" + name));
      }
    }
    return paths;
  }

  // The Writes the service answered that went to the file whose handle
  // bytes are `handle`.
  int WritesTo(const std::string& handle) const {
    int writes = 0;
    for (const auto& call : server_->CallsOf("Write")) {
      const WriteArg* arg = call.request_as<WriteArg>();
      if (arg != nullptr && arg->file_handle() == handle) ++writes;
    }
    return writes;
  }

  // Restores `piece` through `session` and expects `data`.
  void ExpectPieceHolds(HostSession* session, const std::string& data,
                        const std::string& piece = "piece") {
    std::string restored;
    ASSERT_EQ(session->Restore(piece, kBlockSize), "");
    EXPECT_EQ(session->ReadAndClose(kBlockSize, &restored), "");
    EXPECT_TRUE(restored == data) << "the piece holds other bytes";
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, IdleBackupTest, testing::Bool(),
                         TransportName);

// Backups left idle past the clean-up's age of leftovers (shortened): one
// handed less than one Write's worth, and one whose first Write has landed
// (its file holds data, so no emptiness spares it) with less than another
// Write's worth gathered after it; then, together, the same in catalog mode
// (whose catalog file waits empty for its record until the close) and a
// catalog-mode one handed nothing yet. Every temporary file whose first
// byte is known is touched; the one of the backup handed nothing stays
// empty and as it was made. sbt_cleanup's removal of everything listed
// safe takes none of them, and each close then succeeds and its piece
// restores whole.
TEST_P(IdleBackupTest, TheCleanUpLeavesIdleBackupsAlone) {
  ScopedStorageTimings touches(ShortTouchInterval());
  struct Row {
    const char* piece;
    bool catalog;
    int blocks;
  };
  // One Write's worth of blocks and one block more: the Write goes, the
  // last block waits for more.
  const int written_blocks = FLAGS_sbt_max_write_size / kBlockSize + 1;
  // Sessions of one process at once share their mode.
  const std::vector<std::vector<Row>> groups = {
      {{"plain_piece", false, 1}, {"written_piece", false, written_blocks}},
      {{"catalog_piece", true, 1}, {"unwritten_piece", true, 0}}};
  for (const std::vector<Row>& rows : groups) {
    SCOPED_TRACE(rows.front().piece);
    std::vector<std::unique_ptr<HostSession>> sessions;
    std::vector<std::string> data;
    for (const Row& row : rows) {
      sessions.push_back(std::make_unique<HostSession>(table_, ctx_size_));
      HostSession& session = *sessions.back();
      const std::string trace = dir_.Path(row.piece);
      if (row.catalog) {
        ASSERT_EQ(session.StartWith(CatalogParms(""), trace), "");
      } else {
        ASSERT_EQ(session.Start(*server_, trace, TransportParms()), "");
      }
      data.push_back(PseudoRandomBytes(row.blocks * kBlockSize, 7));
      ASSERT_EQ(
          session.Backup(row.piece, kBlockSize, 0, row.catalog ? "orcl" : ""),
          "");
      ASSERT_EQ(session.Write(data.back(), kBlockSize), "");
    }
    // The temporary files: each backup's data file in the view "view", each
    // catalog-mode backup's catalog file in the view "cat".
    std::vector<std::string> views = {"view"};
    if (rows.front().catalog) views.push_back("cat");
    std::vector<std::string> files;
    std::string unwritten;
    for (const std::string& view : views) {
      for (const std::string& file : TempFiles(view)) {
        files.push_back(file);
        if (view == "view" &&
            file.find("/unwritten_piece.") != std::string::npos) {
          unwritten = file;
        }
      }
    }
    ASSERT_EQ(files.size(), rows.size() * views.size());
    // The Writes handed on have landed: the service's bytes of every file
    // are all it will get while the backups are idle.
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint64_t written = uint64_t{rows[i].blocks * kBlockSize} /
                               FLAGS_sbt_max_write_size *
                               FLAGS_sbt_max_write_size;
      if (written == 0) continue;
      const std::string prefix = std::string("/") + rows[i].piece + ".";
      for (const std::string& file : files) {
        if (file.find(prefix) == std::string::npos) continue;
        EXPECT_TRUE(WaitFor([&] {
          return boost::filesystem::file_size(file) == written;
        })) << file;
      }
    }

    // Idle until every file with a first byte known has been touched more
    // than the clean-up's age of leftovers after the last file was made (or
    // touched soon after): by then, by the service's clock, a file left as
    // it was made is a leftover to the clean-up.
    int64_t made = 0;
    for (const std::string& file : files) {
      made = std::max(made, ChangedUsecs(file));
    }
    for (const std::string& file : files) {
      if (file == unwritten) continue;
      const bool touched = WaitFor(
          [&] { return ChangedUsecs(file) > made + kThirtyMinutesUsecs; });
      EXPECT_TRUE(touched) << file;
    }
    if (!unwritten.empty()) {
      EXPECT_EQ(boost::filesystem::file_size(unwritten), 0u);
      EXPECT_LE(ChangedUsecs(unwritten), made);
    }

    EXPECT_EQ(RunCleanupRemoval(rows.front().catalog
                                    ? CatalogParms("")
                                    : TransportParms(
                                          "vips=127.0.0.1,mount_path=" +
                                          server_->MountPath("view") +
                                          ",sbt_server_port=" +
                                          std::to_string(server_->port()))),
              "");
    for (const std::string& file : files) {
      EXPECT_TRUE(boost::filesystem::exists(file)) << file;
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
      SCOPED_TRACE(rows[i].piece);
      EXPECT_EQ(sessions[i]->Close(), "");
      ExpectPieceHolds(sessions[i].get(), data[i], rows[i].piece);
      EXPECT_TRUE(sessions[i]->End());
    }
  }
}

// A touch the service refuses is traced and fails nothing: the next one
// keeps the file fresh, and the piece closes and restores whole.
TEST_P(IdleBackupTest, ARefusedTouchFailsNothing) {
  ScopedStorageTimings touches(ShortTouchInterval());
  HostSession session(table_, ctx_size_);
  const std::string trace = dir_.Path("trace");
  ASSERT_EQ(session.Start(*server_, trace, TransportParms()), "");
  const std::string data = PseudoRandomBytes(kBlockSize, 8);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  // Less than one Write's worth: the first Write is the first touch.
  loopback_storage::FaultRule refused;
  refused.set_method("Write");
  refused.set_call(1);
  refused.set_storage_error(bridge::ErrorProto::kPermissionDenied);
  server_->AddFault(refused);
  ASSERT_EQ(session.Write(data, kBlockSize), "");
  const std::vector<std::string> files = TempFiles("view");
  ASSERT_THAT(files, SizeIs(1));
  const int64_t made = ChangedUsecs(files.front());
  EXPECT_TRUE(WaitFor([&] {
    return Contents(trace).find(
               "Unable to keep the change time of " +
               boost::filesystem::path(files.front()).filename().string()) !=
           std::string::npos;
  }));
  EXPECT_TRUE(WaitFor([&] { return ChangedUsecs(files.front()) > made; }));
  EXPECT_EQ(session.Close(), "");
  ExpectPieceHolds(&session, data);
}

// A touch the service holds while the backup writes on and closes is no
// write of the piece: the close neither waits for it nor fails by it, and
// once the service carries it out, late, the piece still holds what was
// written and nothing else is left in the view.
TEST_P(IdleBackupTest, ATouchCarriedOutAfterTheCloseChangesNothing) {
  ScopedStorageTimings touches(ShortTouchInterval());
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"), TransportParms()), "");
  // Several 4 MiB Writes of the piece's own, and a short last one.
  const std::string data = PseudoRandomBytes(130 * kBlockSize, 9);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  HoldAndCarryOutLate("Write");
  ASSERT_EQ(session.Write(data.substr(0, kBlockSize), kBlockSize), "");
  ASSERT_TRUE(server_->WaitForHeld(1, kEventWait));
  ASSERT_EQ(session.WriteAndClose(data.substr(kBlockSize), kBlockSize), "");
  EXPECT_THAT(server_->CallsOf("Rename"), SizeIs(1));
  const size_t writes = server_->CallsOf("Write").size();
  ReleaseAndWaitFor("Write", writes, 1);
  ExpectPieceHolds(&session, data);
  EXPECT_EQ(ViewFiles(server_->LocalPath("view")),
            std::vector<std::string>{"piece"});
}

// The touches end with the session: after sbtend nothing of the ended
// session's accessors writes again (a touch already on its way may still
// land), while another session's backup goes on being touched.
TEST_P(IdleBackupTest, TouchesEndWithTheSession) {
  ScopedStorageTimings touches(ShortTouchInterval());
  std::string ended_handle;
  {
    HostSession ended(table_, ctx_size_);
    ASSERT_EQ(ended.Start(*server_, dir_.Path("ended"), TransportParms()), "");
    ASSERT_EQ(ended.Backup("piece", kBlockSize, 0), "");
    ASSERT_EQ(ended.Write(PseudoRandomBytes(kBlockSize, 10), kBlockSize), "");
    ASSERT_TRUE(WaitFor([&] { return !server_->CallsOf("Write").empty(); }));
    ended_handle =
        server_->CallsOf("Write").front().request_as<WriteArg>()->file_handle();
    EXPECT_TRUE(ended.End());
  }
  const int ended_writes = WritesTo(ended_handle);
  HostSession going_on(table_, ctx_size_);
  ASSERT_EQ(going_on.Start(*server_, dir_.Path("going_on"), TransportParms()),
            "");
  ASSERT_EQ(going_on.Backup("other", kBlockSize, 0), "");
  ASSERT_EQ(going_on.Write(PseudoRandomBytes(kBlockSize, 11), kBlockSize), "");
  // Six checks of the session going on, each of which touched its file.
  EXPECT_TRUE(WaitFor([&] {
    return static_cast<int>(server_->CallsOf("Write").size()) >=
           ended_writes + 1 + 6;
  }));
  EXPECT_LE(WritesTo(ended_handle), ended_writes + 1);
  EXPECT_THAT(TempFiles("view"), SizeIs(1));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
