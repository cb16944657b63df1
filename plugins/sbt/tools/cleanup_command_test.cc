// sbt_cleanup's command, run in this process against the loopback storage
// service over gRPC and SunRPC, with the claim life shortened (3 s) where a
// test needs leftovers old enough: what it lists and removes beside pieces
// whose names a shell misreads, a close held between its renames, a record
// whose rename is unsettled, a host killed mid-backup, and a file changed
// between the listing and the removal.

#include "plugins/sbt/tools/cleanup_command.h"

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/service_clock_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/temp_file_names.h"
#include "plugins/sbt/test_host_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// The folder of metadata markers of database "orcl" without the job.
const char kMarkerDir[] = "view/.sbt_metadata_dir/ORCL";

// The claim life of the tests that wait for leftovers to age.
constexpr int64_t kLifeUsecs = 3000000;

// The timings of a short claim life, with touches as often that an open
// backup's files never look as old.
StorageOptions ShortLife() {
  StorageOptions timings = StorageOptionsInForce();
  timings.claim_life_usecs = kLifeUsecs;
  timings.temp_file_touch_interval_msecs = 100;
  return timings;
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  // The report's lines, the last one (the count) left out for a listing.
  std::vector<std::string> lines;
};

// The whole content of the stream `file`.
std::string ReadBack(FILE* file) {
  std::string text;
  rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, n);
  }
  fclose(file);
  return text;
}

class CleanupCommandTest : public LateCallFixture {
 protected:
  Ran Run(const std::vector<std::string>& args) {
    Ran ran;
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ran.status = RunCleanupCommand(args, out, err, SessionEnvForTest());
    ran.out = ReadBack(out);
    ran.err = ReadBack(err);
    ran.lines = Lines(ran.out);
    if (!args.empty() && args[0] == "list" && !ran.lines.empty()) {
      ran.lines.pop_back();
    }
    return ran;
  }

  // The lines of a listing that name `path` (quoted as the tool quotes it).
  static std::vector<std::string> Naming(const Ran& ran,
                                         const std::string& path) {
    std::vector<std::string> naming;
    for (const std::string& line : ran.lines) {
      if (line.find(" " + QuoteName(path) + " ") != std::string::npos ||
          line.find(" " + QuoteName(path) + ":") != std::string::npos) {
        naming.push_back(line);
      }
    }
    return naming;
  }

  // Backs up and closes `name` through `session` (catalog mode, "orcl").
  void BackUp(HostSession* session, const std::string& name,
              const std::string& data) {
    ASSERT_EQ(session->Backup(name, kBlockSize, 0, "orcl"), "") << name;
    ASSERT_EQ(session->WriteAndClose(data, kBlockSize), "") << name;
  }

  void ExpectRestores(HostSession* session, const std::string& name,
                      const std::string& data) {
    std::string restored;
    ASSERT_EQ(session->Restore(name, kBlockSize), "") << name;
    EXPECT_EQ(session->ReadAndClose(kBlockSize, &restored), "") << name;
    EXPECT_TRUE(restored == data) << name << " holds other bytes";
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, CleanupCommandTest, testing::Bool(),
                         TransportName);

// Pieces whose names a shell misreads: ".p1" (a leading dot), "p1" beside
// a leftover "p1 " (a trailing blank), and a piece named like a temporary
// file but not of the library's form, older than the claim life. Only the
// leftover, a data file whose catalog file a session that removes catalog
// files alone removed, is listed, quoted so that its blank shows; the
// removal of everything listed safe takes it and its marker, and every
// finished piece stays whole.
TEST_P(CleanupCommandTest, NamesAShellMisreadsAreTakenByteForByte) {
  ScopedStorageTimings short_life(ShortLife());
  const std::string parms = CatalogParms("");
  const std::vector<std::string> done = {".p1", "p1",
                                         "nightly.2026-12-15_0800h.tmp"};
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 61);
  {
    HostSession backer(table_, ctx_size_);
    HostSession deleter(table_, ctx_size_);
    ASSERT_EQ(backer.StartWith(parms, dir_.Path("backer")), "");
    ASSERT_EQ(deleter.StartWith(parms, dir_.Path("deleter")), "");
    for (const std::string& name : done) BackUp(&backer, name, data);
    BackUp(&backer, "p1 ", data);
    ASSERT_EQ(deleter.Remove("p1 "), "");
  }
  ASSERT_FALSE(IsTempFileName(done[2]));
  WaitUntilOlderThan(server_->LocalPath("view/" + done[2]), kLifeUsecs);

  const Ran listed = Run({"list", parms});
  EXPECT_EQ(listed.status, kCleanupExitOk) << listed.err;
  EXPECT_THAT(listed.lines,
              ElementsAre(MatchesRegex("safe unrecorded-file [0-9hms]+ "
                                       "'/view/p1 ' no catalog record names "
                                       "it.*ORCL/p1 '")))
      << listed.out;

  const Ran removed = Run({"remove", parms, "--all"});
  EXPECT_EQ(removed.status, kCleanupExitOk) << removed.err;
  EXPECT_THAT(removed.lines,
              ElementsAre("removed unrecorded-file '/view/p1 ': removed, "
                          "with its metadata markers"));
  EXPECT_THAT(ViewEntries(), Not(Contains("p1 ")));
  EXPECT_THAT(ViewFiles(server_->LocalPath(kMarkerDir)),
              ElementsAre(".p1", "nightly.2026-12-15_0800h.tmp", "p1"));
  HostSession reader(table_, ctx_size_);
  ASSERT_EQ(reader.StartWith(parms, dir_.Path("reader")), "");
  for (const std::string& name : done) {
    EXPECT_EQ(reader.Info(name), "found") << name;
    ExpectRestores(&reader, name, data);
  }
  EXPECT_EQ(Run({"list", parms}).lines, std::vector<std::string>{});
}

// A catalog-mode close held between its data file's rename and its catalog
// file's, and a close whose catalog file's rename stays unsettled (carried
// out only after the close failed, every removal refused): the data file
// has no record yet, and may still get one. Neither is listed safe, and no
// removal takes it, by --all or by its name; once the record lands the
// piece is listed no more and restores whole.
TEST_P(CleanupCommandTest, AClosingPieceOrAnUnsettledRecordIsNeverTaken) {
  constexpr int kStoragePermissionDenied = 11;
  for (const bool unsettled : {false, true}) {
    SCOPED_TRACE(unsettled ? "unsettled record" : "held close");
    const std::string piece = unsettled ? "unsettled" : "closing";
    ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
    const std::string parms = CatalogParms(unsettled ? kOneShortSend : "");
    HostSession closer(table_, ctx_size_);
    ASSERT_EQ(closer.StartWith(parms, dir_.Path("closer_" + piece)), "");
    const std::string data = PseudoRandomBytes(2 * kBlockSize, 62);
    ASSERT_EQ(closer.Backup(piece, kBlockSize, 0, "orcl"), "");
    // The data file's rename, the marker's, then the catalog file's.
    HoldNext("Rename", 3, /*late=*/unsettled);
    std::string closed;
    std::thread close;
    if (unsettled) {
      // Every removal refused, the one that would settle the rename too.
      RefuseEvery("RemoveFile", kStoragePermissionDenied);
      closed = closer.WriteAndClose(data, kBlockSize);
      // The time may be cut from the host text, never the state.
      EXPECT_THAT(closed, HasSubstr("(leaving record: unsettled"));
    } else {
      close = std::thread(
          [&] { closed = closer.WriteAndClose(data, kBlockSize); });
      ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
    }

    const std::string path = "/view/" + piece;
    const Ran listed = Run({"list", parms});
    EXPECT_EQ(listed.status, kCleanupExitOk) << listed.err;
    EXPECT_THAT(Naming(listed, path),
                ElementsAre(MatchesRegex("not-yet unrecorded-file .*live.*")))
        << listed.out;
    const Ran all = Run({"remove", parms, "--all"});
    EXPECT_THAT(Naming(all, path), IsEmpty()) << all.out;
    const Ran named = Run({"remove", parms, path});
    EXPECT_EQ(named.status, kCleanupExitNotRemoved);
    EXPECT_THAT(named.lines,
                ElementsAre(MatchesRegex("not-removed unrecorded-file '" +
                                         path + "': not-yet: .*")));
    EXPECT_THAT(ViewEntries(), Contains(piece));

    server_->ReleaseHeld();
    if (!unsettled) {
      close.join();
      EXPECT_EQ(closed, "");
    }
    thread::WaitUntil([&] {
      const std::vector<std::string> records =
          ViewFiles(server_->LocalPath("cat"));
      return std::find(records.begin(), records.end(), piece) != records.end();
    });
    server_->faults()->ClearRules();
    EXPECT_THAT(Naming(Run({"list", parms}), path), IsEmpty());
    EXPECT_EQ(closer.Info(piece), "found");
    ExpectRestores(&closer, piece, data);
  }
}

// A catalog-mode host killed (SIGKILL) in the middle of a backup, its data
// file's first Write landed: its temporary data file is listed safe once
// older than the claim life, and its temporary catalog file, still empty,
// only once the sessions have ended; the removals take each as told, and
// the name is then backed up anew.
TEST_P(CleanupCommandTest, WhatAKilledHostLeftIsTakenAsTold) {
  const std::string parms = CatalogParms("");
  const std::string ready = dir_.Path("ready");
  constexpr int kBlocks = 65;  // one 4 MiB Write and one block more
  std::vector<std::string> args = {TALVENOR_SBT_TEST_HOST,
                                   TALVENOR_SBT_LIBRARY,
                                   "alarm 300",
                                   "trace " + dir_.Path("host_trace"),
                                   "piece-block-size 65536",
                                   "piece-db-name orcl",
                                   "init2 " + parms,
                                   "piece-backup piece",
                                   "piece-write " + std::to_string(kBlocks) +
                                       " 7",
                                   "touch " + ready,
                                   "wait-file " + dir_.Path("never")};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env = {"SBT_CONFIG=/nonexistent/sbt_config.cfg"};
  const std::vector<char*> envp = ProgramEnvironment(&env);
  pid_t host = 0;
  ASSERT_EQ(posix_spawn(&host, argv[0], nullptr, nullptr, argv.data(),
                        envp.data()),
            0);
  thread::WaitUntil([&] { return boost::filesystem::exists(ready); });
  std::string data_temp;
  thread::WaitUntil([&] {
    for (const std::string& name : ViewFiles(server_->LocalPath("view"))) {
      const std::string path = server_->LocalPath("view/" + name);
      if (IsTempFileName(name) &&
          boost::filesystem::file_size(path) >= 4194304) {
        data_temp = name;
      }
    }
    return !data_temp.empty();
  });
  ASSERT_EQ(kill(host, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string catalog_temp;
  for (const std::string& name : ViewFiles(server_->LocalPath("cat"))) {
    if (IsTempFileName(name)) catalog_temp = name;
  }
  ASSERT_FALSE(catalog_temp.empty());
  // Nothing the host made is written any more; a late Write lands at once.
  WaitUntilOlderThan(server_->LocalPath("view/" + data_temp), kLifeUsecs);
  WaitUntilOlderThan(server_->LocalPath("cat/" + catalog_temp), kLifeUsecs);

  ScopedStorageTimings short_life(ShortLife());
  const std::string data_path = "/view/" + data_temp;
  const std::string catalog_path = "/cat/" + catalog_temp;
  const Ran listed = Run({"list", parms});
  EXPECT_THAT(listed.lines,
              ElementsAre(MatchesRegex("safe temporary-file [0-9hms]+ '" +
                                       QuoteForRegex(data_path) + "' .*"),
                          MatchesRegex("if-ended temporary-file [0-9hms]+ '" +
                                       QuoteForRegex(catalog_path) + "' .*")))
      << listed.out;
  const Ran removed = Run({"remove", parms, "--all"});
  EXPECT_EQ(removed.status, kCleanupExitOk);
  EXPECT_THAT(removed.lines, ElementsAre("removed temporary-file '" +
                                         data_path + "': removed"));
  const Ran named = Run({"remove", parms, catalog_path});
  EXPECT_EQ(named.status, kCleanupExitNotRemoved);
  const Ran ended = Run({"remove", parms, "--all", "--sessions-ended"});
  EXPECT_EQ(ended.status, kCleanupExitOk);
  EXPECT_THAT(ended.lines, ElementsAre("removed temporary-file '" +
                                       catalog_path + "': removed"));
  EXPECT_EQ(Run({"list", parms}).lines, std::vector<std::string>{});

  HostSession again(table_, ctx_size_);
  ASSERT_EQ(again.StartWith(parms, dir_.Path("again")), "");
  const std::string data = PseudoRandomBytes(kBlockSize, 63);
  BackUp(&again, "piece", data);
  ExpectRestores(&again, "piece", data);
}

// A temporary file listed safe that changes between the removal's own
// listing and its claim (the claim's create held meanwhile): checked again
// under the claim, it is young, and stays.
TEST_P(CleanupCommandTest, AFileChangedBeforeItsClaimIsCheckedAgainAndKept) {
  ScopedStorageTimings short_life(ShortLife());
  const std::string parms =
      TransportParms("vips=127.0.0.1,mount_path=" + server_->MountPath("view") +
                     ",sbt_server_port=" + std::to_string(server_->port()));
  const std::string name = "piece.1700000000000000.tmp";
  const std::string local = server_->LocalPath("view/" + name);
  std::ofstream(local) << "bytes of a piece";
  WaitUntilOlderThan(local, kLifeUsecs);
  const std::string path = "/view/" + name;
  ASSERT_THAT(Run({"list", parms}).lines,
              ElementsAre(MatchesRegex("safe temporary-file .*")));

  // The removal's probe, then the claim of "piece".
  loopback_storage::FaultRule hold;
  hold.set_method("CreateFile");
  hold.set_call(server_->faults()->Received("CreateFile") + 2);
  hold.set_hold(true);
  server_->AddFault(hold);
  Ran removed;
  std::thread remove([&] { removed = Run({"remove", parms, path}); });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::minutes(5)));
  std::ofstream(local, std::ios::app) << " and one more";
  server_->ReleaseHeld();
  remove.join();
  server_->faults()->ClearRules();
  EXPECT_EQ(removed.status, kCleanupExitNotRemoved);
  EXPECT_THAT(removed.lines,
              ElementsAre(MatchesRegex("not-removed temporary-file '" +
                                       QuoteForRegex(path) +
                                       "': not safe when checked again: "
                                       "changed .*")));
  EXPECT_TRUE(boost::filesystem::exists(local));
}

// Names are printed so that nothing of them hides: quoted as shell words,
// every byte outside printable ASCII escaped.
TEST(CleanupQuoteTest, NamesAreQuotedAsShellWords) {
  const struct {
    std::string name;
    std::string quoted;
  } rows[] = {
      {"/view/p1", "'/view/p1'"},
      {"/view/p1 ", "'/view/p1 '"},
      {"/view/.p1", "'/view/.p1'"},
      {"/view/it's", "'/view/it'\\''s'"},
      {"/view/a\tb", "$'/view/a\\x09b'"},
      {"/view/\xc3\xa9'", "$'/view/\\xc3\\xa9\\''"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(QuoteName(row.name), row.quoted);
  }
}

// Command lines the tool refuses, before it reaches any service.
TEST(CleanupUsageTest, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"purge", "vips=x"},
      {"list"},
      {"list", "vips=x", "/view/p1"},
      {"list", "vips=x", "--all"},
      {"remove", "vips=x"},
      {"remove", "vips=x", "--force", "/view/p1"},
  };
  for (const auto& args : rows) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    EXPECT_EQ(RunCleanupCommand(args, out, err), kCleanupExitUsage);
    EXPECT_EQ(ReadBack(out), "");
    EXPECT_THAT(ReadBack(err), HasSubstr("(--help shows the usage)"));
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
