// Catalog views through the host interface: each scenario runs the C host
// program (plugins_sbt_test_host) against the loopback storage service of
// this process, which serves the data view "data" and the catalog views
// "cat1" to "cat3". The test reads the service's files and injects its
// faults.

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/base/error.h"
#include "plugins/sbt/certificate_file_for_test.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/test_host_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The names in the directory `path`, recursively ("dir/name"), sorted; the
// folders of claims and what they hold are left out unless `with_claims`.
std::vector<std::string> Tree(const std::string& path,
                              bool with_claims = false) {
  std::vector<std::string> names;
  boost::system::error_code error;
  for (boost::filesystem::recursive_directory_iterator it(path, error), end;
       !error && it != end; it.increment(error)) {
    if (!with_claims && it->path().filename() == kClaimFolderName) {
      it.disable_recursion_pending();
      continue;
    }
    names.push_back(
        boost::filesystem::relative(it->path(), path).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The parts of the lines of `trace` that start with `from` and hold
// `needle`.
std::vector<std::string> TraceParts(const std::string& trace,
                                    const std::string& from,
                                    const std::string& needle) {
  std::vector<std::string> parts;
  for (const std::string& line : Lines(trace)) {
    const size_t at = line.find(from);
    if (at != std::string::npos && line.find(needle) != std::string::npos) {
      parts.push_back(line.substr(at));
    }
  }
  return parts;
}

// What a backup of `count` blocks prints when it succeeds.
std::vector<std::string> BackedUp(int count) {
  return {"sbtbackup 0 | none",
          "wrote " + std::to_string(count) + " of " + std::to_string(count),
          "sbtclose2 0 | none"};
}

class SbtCatalogViewTest : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {"data", "cat1", "cat2", "cat3"};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    trace_ = dir_.Path("sbtio.log");
  }

  std::string Port() const { return std::to_string(server_->port()); }

  // A backup session's parameters: data view "data", catalog view
  // `catalog_view`, no coordinator job.
  std::string BackupParms(const std::string& catalog_view = "cat1") const {
    return "vips=127.0.0.1,sbt_server_port=" + Port() +
           ",data_view=data,catalog_view=" + catalog_view +
           ",sbt_disable_externally_triggered_backup=true";
  }

  // Writes a configuration file with one cluster entry per view of
  // `views` (each "view" or "view@vips"); returns the SBT_CONFIG setting.
  std::string Config(const std::vector<std::string>& views) {
    std::string text;
    for (const std::string& v : views) {
      const size_t at = v.find('@');
      text += "talvenor_cluster { catalog_view: \"" + v.substr(0, at) +
              "\" catalog_vips: \"" +
              (at == std::string::npos ? "127.0.0.1" : v.substr(at + 1)) +
              "\" }\n";
    }
    return "SBT_CONFIG=" + dir_.WriteFile("sbt_config.cfg", text);
  }

  // Runs the host with `commands` between "trace" and "end"; `parms` for
  // its init2; returns the lines after sbtinit2's two, without sbtend's.
  std::vector<std::string> Session(const std::vector<std::string>& commands,
                                   const std::string& parms,
                                   std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"trace " + trace_, "init2 " + parms};
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back("end");
    return SessionBody(RunTestHost(all, std::move(env)));
  }

  // A session of the configuration file's catalog views.
  std::vector<std::string> ConfigSession(
      const std::vector<std::string>& commands,
      const std::vector<std::string>& views) {
    return Session(commands, "sbt_server_port=" + Port(), {Config(views)});
  }

  std::string Local(const std::string& relative) const {
    return server_->LocalPath(relative);
  }

  void MakeDir(const std::string& relative) {
    boost::filesystem::create_directories(Local(relative));
  }

  void WriteServiceFile(const std::string& relative, const std::string& text) {
    std::ofstream out(Local(relative), std::ios::binary);
    out << text;
  }

  // A backup of `name` in catalog view `catalog_view`: 2 blocks of 512.
  void BackUp(const std::string& name, const std::string& catalog_view) {
    EXPECT_THAT(Session({"piece-backup " + name, "piece-write 2 7", "close"},
                        BackupParms(catalog_view)),
                ElementsAreArray(BackedUp(2)));
  }

  TempDirForTest dir_;
  std::unique_ptr<LoopbackStorageServer> server_;
  std::string trace_;
};

const char kRecordOfP1[] =
    "major_version: 1\nminor_version: 0\ndb_name: \"STDB\"\ndb_id: 1234\n"
    "mount_path: \"dummy_vip:/data\"\nvip: \"127.0.0.1\"\n";

TEST_F(SbtCatalogViewTest, BackupRegistersThePieceAndMarksTheDataView) {
  // Mid-backup the catalog file is empty: the piece is not found yet. A
  // failing sbtinfo2 then leaves an error in the session, which must not
  // keep sbtclose2 from writing the record.
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-info p1", "piece-write 2 7",
               "piece-info ../x", "close"},
              BackupParms()),
      ElementsAre("sbtbackup 0 | none", "sbtinfo2 0 | none", "  item 1 p1",
                  "  item 8 null", "  item 9999 null", "wrote 2 of 2",
                  testing::StartsWith("sbtinfo2 -1 | 7501 sbtinfo2: Error in "
                                      "looking for files"),
                  testing::StartsWith("sbtclose2 0 | 7501 sbtinfo2: ")));
  EXPECT_EQ(Contents(Local("cat1/p1")), kRecordOfP1);
  EXPECT_THAT(Tree(Local("data")),
              ElementsAre(".sbt_marker_my_catalog_view_is_dir",
                          ".sbt_marker_my_catalog_view_is_dir/cat1",
                          ".sbt_metadata_dir", ".sbt_metadata_dir/STDB",
                          ".sbt_metadata_dir/STDB/p1", "p1"));
  EXPECT_EQ(Contents(Local("data/.sbt_metadata_dir/STDB/p1")), "");
  const std::string trace = Contents(trace_);
  EXPECT_THAT(trace, HasSubstr("Externally triggered backup is disabled."));
  EXPECT_THAT(trace, HasSubstr("sbt_metadata_proto: major_version: 1"));

  // A second backup finds the marker it expects; both pieces are found
  // and restored through the catalog view.
  BackUp("p2", "cat1");
  EXPECT_THAT(
      Session({"piece-info p1 p2", "piece-restore p1", "piece-read 7", "close"},
              BackupParms()),
      ElementsAre(
          "sbtinfo2 0 | none", "  item 1 p1", "  item 2 1", "  item 6 2",
          "  item 7 2", "  item 10 1", "  item 5 TalvenorVolume", "  item 1 p2",
          "  item 2 1", "  item 6 2", "  item 7 2", "  item 10 1",
          "  item 5 TalvenorVolume", "  item 9999 null", "sbtrestore 0 | none",
          "read 2 mismatched 0", "sbtread2 -1 | 7504 sbtread2: end of file p1",
          "sbtclose2 0 | 7504 sbtread2: end of file p1"));
}

// Refusals of sbtbackup: each leaves the service as it found it (an
// existing catalog file is an earlier backup's and stays).
TEST_F(SbtCatalogViewTest, RefusedBackupsCreateNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // "dir/" makes a directory
    std::vector<std::string> commands;
    std::string parms_extra;
    std::string expected;
    // The data view's own directories are made before the piece is opened.
    bool makes_data_view_dirs = false;
  };
  const std::vector<Case> cases = {
      {"cataloged by another view",
       {"data/.sbt_marker_my_catalog_view_is_dir/other/"},
       {"piece-backup p1"},
       "",
       "sbtbackup -1 | 7501 WriteCatalogViewname: this data view is already "
       "cataloged by the catalog view other, which does not match the "
       "current configured catalog view name cat1"},
      {"two catalog view names",
       {"data/.sbt_marker_my_catalog_view_is_dir/cat1/",
        "data/.sbt_marker_my_catalog_view_is_dir/cat2/"},
       {"piece-backup p1"},
       "",
       "sbtbackup -1 | 7501 WriteCatalogViewname: multiple catalog view" +
           std::string(27, ' ') +
           "name found in dir: .sbt_marker_my_catalog_view_is_dir"},
      {"catalog file exists",
       {"cat1/p1"},
       {"piece-backup p1"},
       "",
       "sbtbackup -1 | 7503 CreateMetadataFile: catalog file p1 already "
       "exists"},
      {"piece exists in the data view",
       {"data/p1"},
       {"piece-backup p1"},
       "",
       "sbtbackup -1 | 7503 sbtbackup: file p1 already exists",
       true},
      {"subdirectory in the name",
       {},
       {"piece-backup a/p1"},
       "",
       "sbtbackup -1 | 7501 Subdir is not supported in catalog view. Unable "
       "to back up the file a/p1"},
      {"empty database name",
       {},
       {"piece-db-name", "piece-backup p1"},
       "",
       "sbtbackup -1 | 7501 sbtbackup: "},
      {"database name ..",
       {},
       {"piece-db-name ..", "piece-backup p1"},
       "",
       "sbtbackup -1 | 7501 sbtbackup: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* view : {"data", "cat1"}) {
      boost::filesystem::remove_all(Local(view));
      MakeDir(view);
    }
    for (const std::string& path : c.before) {
      if (path.back() == '/') {
        MakeDir(path);
      } else {
        WriteServiceFile(path, "earlier");
      }
    }
    std::vector<std::string> data_before = Tree(Local("data"));
    if (c.makes_data_view_dirs) {
      data_before.insert(
          data_before.begin(),
          {".sbt_marker_my_catalog_view_is_dir",
           ".sbt_marker_my_catalog_view_is_dir/cat1", ".sbt_metadata_dir"});
    }
    const std::vector<std::string> catalog_before = Tree(Local("cat1"));
    const std::vector<std::string> lines =
        Session(c.commands, BackupParms() + c.parms_extra);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith(c.expected));
    EXPECT_EQ(Tree(Local("cat1")), catalog_before);
    EXPECT_EQ(Tree(Local("data")), data_before);
    if (c.before == std::vector<std::string>{"cat1/p1"}) {
      EXPECT_EQ(Contents(Local("cat1/p1")), "earlier");
    }
  }
}

// A backup that fails once its catalog file exists leaves no catalog file,
// no piece and no metadata marker.
TEST_F(SbtCatalogViewTest, FailedBackupLeavesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    // Every call of this method from the session's first on fails.
    const char* fail_method;
    std::vector<std::string> expected;
    // A line that may or may not come before `expected`'s last: a failed
    // block write is reported by the next sbtwrite2 when its answer comes
    // in time, else by sbtclose2 alone.
    const char* optional_line = nullptr;
  };
  const std::vector<Case> cases = {
      {"session ends with the piece open",
       {"piece-backup p1", "piece-write 1 7"},
       nullptr,
       {"sbtbackup 0 | none", "wrote 1 of 1"}},
      {"record write fails",
       {"piece-backup p1", "close"},
       "Write",
       {"sbtbackup 0 | none",
        "sbtclose2 -1 | 7501 WriteMetadataFile: Error in closing file p1," +
            std::string(26, ' ') + "error: "}},
      {"piece write fails",
       {"piece-backup p1", "piece-write 20000 7", "close"},
       "Write",
       {"sbtbackup 0 | none", "wrote ",
        "sbtclose2 -1 | 7501 sbtclose2: Error in closing file p1"},
       "sbtwrite2 -1 | 7501 "},
      {"marker directory cannot be listed",
       {"piece-backup p1"},
       "ReadDir",
       {"sbtbackup -1 | 7501 WriteCatalogViewname: unable to list the "
        "catalog view dir .sbt_marker_my_catalog_view_is_dir, error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->faults()->ClearRules();
    if (c.fail_method != nullptr) {
      FaultRule rule;
      rule.set_method(c.fail_method);
      rule.set_call(
          static_cast<int64_t>(server_->CallsOf(c.fail_method).size()) + 1);
      rule.set_times(-1);
      rule.set_storage_error(5);
      server_->AddFault(rule);
    }
    std::vector<std::string> lines =
        Session(c.commands, BackupParms() + ",sbt_num_rpc_retries=0");
    if (c.optional_line != nullptr) {
      lines.erase(std::remove_if(lines.begin(), lines.end(),
                                 [&c](const std::string& line) {
                                   return line.rfind(c.optional_line, 0) == 0;
                                 }),
                  lines.end());
    }
    ASSERT_EQ(lines.size(), c.expected.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], testing::StartsWith(c.expected[i]));
    }
    // The directories stay; they are the data view's, not the piece's.
    EXPECT_THAT(Tree(Local("cat1")), ElementsAre());
    EXPECT_THAT(
        Tree(Local("data")),
        testing::IsSubsetOf({".sbt_marker_my_catalog_view_is_dir",
                             ".sbt_marker_my_catalog_view_is_dir/cat1",
                             ".sbt_metadata_dir", ".sbt_metadata_dir/STDB"}));
  }
}

// A backup whose catalog file cannot be made leaves nothing and touches no
// other backup's catalog file: one under the piece's name is an earlier
// backup's (7503, nothing created or removed), and the catalog file the
// backup makes has a temporary name of its own, which goes when its lookup
// fails. The earlier piece is still listed and restored.
TEST_F(SbtCatalogViewTest, FailedCatalogFileCreateKeepsAnEarlierRecord) {
  BackUp("p1", "cat1");
  struct Case {
    const char* what;
    const char* fail_method;  // null: no fault
    int64_t fail_call;        // of the backup's calls of that method
    int32_t storage_error;
    const char* piece;
    const char* refused;  // the start of sbtbackup's line
  };
  const char kOpening[] =
      "sbtbackup -1 | 7501 CreateMetadataFile: Error in opening catalog file "
      "p2, error: ";
  const Case kCases[] = {
      {"an earlier backup's catalog file", nullptr, 0, 0, "p1",
       "sbtbackup -1 | 7503 CreateMetadataFile: catalog file p1 already "
       "exists"},
      {"create busy", "CreateFile", 1, 7, "p2", kOpening},  // kBusy
      {"create out of space", "CreateFile", 1, 14, "p2",
       kOpening},  // kOutOfSpace
      // The lookup after the create, not the one that finds the name free.
      {"lookup after the create fails", "LookupFileHandle", 2, 5, "p2",
       kOpening},  // kRetry
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    server_->faults()->ClearRules();
    if (c.fail_method != nullptr) {
      FaultRule rule;
      rule.set_method(c.fail_method);
      rule.set_call(
          static_cast<int64_t>(server_->CallsOf(c.fail_method).size()) +
          c.fail_call);
      rule.set_times(-1);
      rule.set_storage_error(c.storage_error);
      server_->AddFault(rule);
    }
    const size_t creates = server_->CallsOf("CreateFile").size();
    const std::vector<std::string> lines =
        Session({std::string("piece-backup ") + c.piece},
                BackupParms() + ",sbt_num_rpc_retries=0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith(c.refused));
    server_->faults()->ClearRules();
    EXPECT_EQ(Contents(Local("cat1/p1")), kRecordOfP1);
    EXPECT_THAT(Tree(Local("cat1")), ElementsAre("p1"));
    if (std::string(c.piece) == "p1") {
      EXPECT_EQ(server_->CallsOf("CreateFile").size(), creates);
    }
  }
  EXPECT_THAT(
      Session({"piece-info p1", "piece-restore p1", "piece-read 7", "close"},
              BackupParms()),
      ElementsAre("sbtinfo2 0 | none", "  item 1 p1", "  item 2 1",
                  "  item 6 2", "  item 7 2", "  item 10 1",
                  "  item 5 TalvenorVolume", "  item 9999 null",
                  "sbtrestore 0 | none", "read 2 mismatched 0",
                  "sbtread2 -1 | 7504 sbtread2: end of file p1",
                  "sbtclose2 0 | 7504 sbtread2: end of file p1"));
}

// The catalog file's create is carried out, but its answer is lost: the
// re-send, the same create, shows the file to be this backup's, and the
// backup goes on into it.
TEST_F(SbtCatalogViewTest, CatalogFileWhoseCreateAnswerWasLostIsThisBackups) {
  FaultRule lost;
  lost.set_method("CreateFile");
  lost.set_call(static_cast<int64_t>(server_->CallsOf("CreateFile").size()) +
                1);
  lost.set_after_operation(true);
  lost.set_grpc_status(14);  // UNAVAILABLE
  server_->AddFault(lost);
  EXPECT_THAT(Session({"piece-backup p1", "piece-write 2 7", "close"},
                      BackupParms() + ",sbt_num_rpc_retries=1"),
              ElementsAreArray(BackedUp(2)));
  server_->faults()->ClearRules();
  EXPECT_EQ(Contents(Local("cat1/p1")), kRecordOfP1);
  EXPECT_THAT(Tree(Local("cat1")), ElementsAre("p1"));
}

// The metadata marker is written under a temporary name and named with the
// piece, under the claims of all the piece's names: a live claim of its
// name (one a cut-off close left) refuses the piece's close (7503), and a
// claim the service refuses fails it (7501); either way the close leaves
// nothing of the piece, under its names or temporary ones.
TEST_F(SbtCatalogViewTest, MarkerThatDoesNotGetItsNameLeavesNoTemporaryFile) {
  constexpr int kStorageOutOfSpace = 14;
  const std::string marker_dir = "data/.sbt_metadata_dir/STDB";
  // A backup's CreateFile calls: its catalog file's and the piece's
  // temporary files, then at the close the marker's temporary file and the
  // claims of the catalog file, the piece and the marker.
  constexpr int kMarkerClaim = 6;

  MakeDir(marker_dir + "/" + kClaimFolderName);
  WriteServiceFile(marker_dir + "/.sbt_claims/p1.0000000000000000.tmp", "");
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-write 2 7", "close"}, BackupParms()),
      ElementsAre(
          "sbtbackup 0 | none", "wrote 2 of 2",
          testing::MatchesRegex("sbtclose2 -1 \\| 7503 sbtclose2: file p1: "
                                "Claimed until .* UTC \\(service clock\\) by "
                                "\\.sbt_metadata_dir/STDB/\\.sbt_claims/"
                                "p1\\.0000000000000000\\.tmp")));
  EXPECT_THAT(Tree(Local(marker_dir)), ElementsAre());
  EXPECT_THAT(
      Tree(Local(marker_dir), /*with_claims=*/true),
      ElementsAre(".sbt_claims", ".sbt_claims/p1.0000000000000000.tmp"));
  EXPECT_THAT(Tree(Local("cat1")), ElementsAre());
  EXPECT_FALSE(boost::filesystem::exists(Local("data/p1")));

  FaultRule refused;
  refused.set_method("CreateFile");
  refused.set_call(static_cast<int64_t>(server_->CallsOf("CreateFile").size()) +
                   kMarkerClaim);
  refused.set_storage_error(kStorageOutOfSpace);
  server_->AddFault(refused);
  const std::vector<std::string> lines =
      Session({"piece-backup p2", "piece-write 2 7", "close"},
              BackupParms() + ",sbt_num_rpc_retries=0");
  server_->faults()->ClearRules();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], testing::StartsWith(
                            "sbtclose2 -1 | 7501 sbtclose2: Error in closing "
                            "file p2, error: [kIOError]: Error in CreateFile"));
  EXPECT_THAT(Tree(Local(marker_dir)), ElementsAre());
  EXPECT_THAT(Tree(Local("cat1")), ElementsAre());
  EXPECT_FALSE(boost::filesystem::exists(Local("data/p2")));
  // Every claim of p2 went again: a backup of it closes.
  BackUp("p2", "cat1");
}

// Catalog mode belongs to a session that holds a catalog view: the
// parameter alone leaves the session on its data view.
TEST_F(SbtCatalogViewTest, CatalogModeParameterWithoutViewsUsesTheDataView) {
  const std::string parms = "vips=127.0.0.1,sbt_server_port=" + Port() +
                            ",data_view=data,sbt_use_catalog_view=true";
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-write 1 3", "close", "piece-info p1",
               "piece-restore p1", "piece-read 3", "close", "piece-remove p1"},
              parms),
      ElementsAre("sbtbackup 0 | none", "wrote 1 of 1", "sbtclose2 0 | none",
                  "sbtinfo2 0 | none", "  item 1 p1", "  item 2 1",
                  "  item 6 2", "  item 7 2", "  item 10 1",
                  "  item 5 TalvenorVolume", "  item 9999 null",
                  "sbtrestore 0 | none", "read 1 mismatched 0",
                  "sbtread2 -1 | 7504 sbtread2: end of file p1",
                  "sbtclose2 0 | 7504 sbtread2: end of file p1",
                  "sbtremove2 0 | none"));
  EXPECT_THAT(Tree(Local("data")), ElementsAre());
  EXPECT_THAT(Contents(trace_),
              HasSubstr("sbtinit2: sbt_use_catalog_view is set but the "
                        "session has no catalog view; it works on its data "
                        "view."));
}

// A restore reads through the data view its record names; the session's
// own data view stays the one its later backups go to.
TEST_F(SbtCatalogViewTest, RestoreFromAnotherDataViewKeepsTheSessionsView) {
  ASSERT_TRUE(server_->CreateView("data2").Ok());
  BackUp("q", "cat1");
  boost::filesystem::rename(Local("data/q"), Local("data2/q"));
  std::string record = Contents(Local("cat1/q"));
  const std::string from = "dummy_vip:/data\"";
  record.replace(record.find(from), from.size(), "dummy_vip:/data2\"");
  WriteServiceFile("cat1/q", record);
  EXPECT_THAT(
      Session({"piece-restore q", "piece-read 7", "close", "piece-backup p2",
               "piece-write 1 7", "close"},
              BackupParms()),
      ElementsAre("sbtrestore 0 | none", "read 2 mismatched 0",
                  "sbtread2 -1 | 7504 sbtread2: end of file q",
                  "sbtclose2 0 | 7504 sbtread2: end of file q",
                  "sbtbackup 0 | none", "wrote 1 of 1", "sbtclose2 0 | none"));
  EXPECT_TRUE(boost::filesystem::exists(Local("data/p2")));
  EXPECT_FALSE(boost::filesystem::exists(Local("data2/p2")));
  EXPECT_THAT(Contents(Local("cat1/p2")),
              HasSubstr("mount_path: \"dummy_vip:/data\"\n"));
}

// Three catalog views, the piece in the third: the search tries the views
// in turn and leaves its start at the one that had the piece, for the next
// session of the process too.
TEST_F(SbtCatalogViewTest, SearchStartsWhereTheLastOneStopped) {
  BackUp("p1", "cat3");
  const std::vector<std::string> restore = {"piece-restore p1", "piece-read 7",
                                            "close"};
  std::vector<std::string> commands = restore;
  for (const char* step : {"end", "fresh"}) commands.push_back(step);
  commands.push_back("init2 sbt_server_port=" + Port());
  commands.insert(commands.end(), restore.begin(), restore.end());
  const std::vector<std::string> lines =
      ConfigSession(commands, {"cat1", "cat2", "cat3"});
  EXPECT_THAT(lines, testing::Contains("read 2 mismatched 0").Times(2));
  EXPECT_THAT(
      TraceParts(Contents(trace_), "sbtrestore: ", "catalog view"),
      ElementsAre(
          testing::StartsWith("sbtrestore: no record of file p1 in catalog "
                              "view 0 (dummy_vip:/cat1), error: [kNotFound]"),
          testing::StartsWith("sbtrestore: no record of file p1 in catalog "
                              "view 1 (dummy_vip:/cat2), error: [kNotFound]"),
          "sbtrestore: catalog view 2 (dummy_vip:/cat3) holds the record of "
          "file p1",
          "sbtrestore: catalog view 2 (dummy_vip:/cat3) holds the record of "
          "file p1"));
}

// A view that fails (a broken record, a service that does not answer) does
// not end a search: a piece another view has is found and restored; a
// piece is reported missing only when every view said so.
TEST_F(SbtCatalogViewTest, FailingViewsDoNotStopASearch) {
  BackUp("p1", "cat3");
  WriteServiceFile("cat1/p1", "");  // a backup in progress
  WriteServiceFile("cat2/p1", "not a record {");
  WriteServiceFile("cat2/p2", "not a record {");
  WriteServiceFile("cat1/p4", "");
  EXPECT_THAT(
      ConfigSession({"piece-restore p1", "piece-read 7", "close",
                     "piece-info p4", "piece-info p1", "piece-info p2"},
                    {"cat1", "cat2", "cat3"}),
      ElementsAre("sbtrestore 0 | none", "read 2 mismatched 0",
                  "sbtread2 -1 | 7504 sbtread2: end of file p1",
                  "sbtclose2 0 | 7504 sbtread2: end of file p1",
                  "sbtinfo2 0 | none", "  item 1 p4", "  item 8 null",
                  "  item 9999 null", "sbtinfo2 0 | none", "  item 1 p1",
                  "  item 2 1", "  item 6 2", "  item 7 2", "  item 10 1",
                  "  item 5 TalvenorVolume", "  item 9999 null",
                  testing::StartsWith("sbtinfo2 -1 | 7501 sbtinfo2: Error in "
                                      "looking for files, error: "
                                      "[kInvalid]")));

  // The first view's service does not answer. (The calls to the service
  // that does answer must not run out of time on a busy machine.)
  const std::string parms = "sbt_server_port=" + Port() +
                            ",sbt_num_rpc_retries=0,sbt_grpc_client_timeout_"
                            "msecs=20000";
  EXPECT_THAT(
      Session({"piece-restore p1", "piece-read 7", "close", "piece-info p1",
               "piece-info p6"},
              parms, {Config({"cat1@127.0.0.2", "cat3"})}),
      ElementsAre("sbtrestore 0 | none", "read 2 mismatched 0",
                  "sbtread2 -1 | 7504 sbtread2: end of file p1",
                  "sbtclose2 0 | 7504 sbtread2: end of file p1",
                  "sbtinfo2 0 | none", "  item 1 p1", "  item 2 1",
                  "  item 6 2", "  item 7 2", "  item 10 1",
                  "  item 5 TalvenorVolume", "  item 9999 null",
                  testing::StartsWith("sbtinfo2 -1 | 7501 sbtinfo2: Error in "
                                      "looking for files, error: ")));
}

TEST_F(SbtCatalogViewTest, RemovalTakesCatalogFilesMarkersAndPieces) {
  // After a backup in the session: the catalog file, the marker and the
  // piece.
  EXPECT_THAT(Session({"piece-backup p1", "piece-write 1 7", "close",
                       "piece-remove p1 nothere"},
                      BackupParms()),
              ElementsAre("sbtbackup 0 | none", "wrote 1 of 1",
                          "sbtclose2 0 | none", "sbtremove2 0 | none"));
  EXPECT_THAT(Tree(Local("cat1")), ElementsAre());
  EXPECT_THAT(Tree(Local("data")),
              ElementsAre(".sbt_marker_my_catalog_view_is_dir",
                          ".sbt_marker_my_catalog_view_is_dir/cat1",
                          ".sbt_metadata_dir", ".sbt_metadata_dir/STDB"));

  // Without a backup: the catalog files of every view; the data stays.
  BackUp("p2", "cat1");
  WriteServiceFile("cat3/p2", Contents(Local("cat1/p2")));
  EXPECT_THAT(
      ConfigSession({"piece-remove p2 nothere"}, {"cat1", "cat2", "cat3"}),
      ElementsAre("sbtremove2 0 | none"));
  EXPECT_THAT(Tree(Local("cat1")), ElementsAre());
  EXPECT_THAT(Tree(Local("cat3")), ElementsAre());
  EXPECT_TRUE(boost::filesystem::exists(Local("data/p2")));

  // A view that fails does not stop the others; the failure is reported
  // with its error, what it concerns goes to the trace. (A refusal for now
  // would be sent again.)
  constexpr int kStoragePermissionDenied = 11;
  WriteServiceFile("cat1/p3", "x");
  WriteServiceFile("cat2/p3", "x");
  FaultRule rule;
  rule.set_method("RemoveFile");
  rule.set_call(static_cast<int64_t>(server_->CallsOf("RemoveFile").size()) +
                1);
  rule.set_storage_error(kStoragePermissionDenied);
  server_->AddFault(rule);
  const std::vector<std::string> lines =
      Session({"piece-remove p3"},
              "sbt_server_port=" + Port() + ",sbt_num_rpc_retries=0",
              {Config({"cat1", "cat2"})});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              testing::StartsWith("sbtremove2 -1 | 7501 Error in removing "
                                  "files, error: [kAccessDenied]: Error in "
                                  "RemoveFile: [kAccessDenied]: "));
  EXPECT_THAT(Contents(trace_),
              testing::HasSubstr("sbtremove2: unable to remove catalog files "
                                 "in dummy_vip:/cat1, error: "
                                 "[kAccessDenied]: "));
  EXPECT_TRUE(boost::filesystem::exists(Local("cat1/p3")));
  EXPECT_FALSE(boost::filesystem::exists(Local("cat2/p3")));
}

// The configuration file's entry and the parameters' certificate file: an
// entry that names none keeps the one the parameters named, so the catalog
// view, the data view and the coordinator job all use TLS; an entry that
// names another file wins. The trace tells which file is used. The
// service of this fixture serves the plain port, a second one the TLS port
// with views of the same names.
TEST_F(SbtCatalogViewTest, ConfigEntryKeepsTheParametersCertificateFile) {
  ServerOptions options;
  options.views = {"data", "cat1"};
  loopback_storage::TestCertificates certs;
  std::unique_ptr<LoopbackStorageServer> tls_server;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", options, &certs, &tls_server, &why))
      << why;
  const std::string certificate = dir_.WriteFile(
      "sbt.cert", CertificateFileText(certs.ca_cert, "Talvenor Inc Server"));
  const std::string other = dir_.Path("other.cert");  // never read
  const std::string ports =
      "vips=127.0.0.1,sbt_server_port=" + Port() +
      ",sbt_secure_server_port=" + std::to_string(tls_server->port());
  const std::string list_mode =
      ",enable_sbt_list=true,mount_path=127.0.0.1:/data";
  const std::string copy_job =
      ",is_zdlra_copy_job=true,catalog_view=cat1,data_view=data";
  const std::string kept =
      "sbtinit2: the configuration entry of catalog view cat1 names no "
      "certificate file; the certificate file " +
      certificate + " of the parameters is used";
  const std::string replaced =
      "sbtinit2: the configuration entry of catalog view cat1 names the "
      "certificate file " +
      certificate + "; it is used in place of the certificate file " + other +
      " of the parameters";
  struct Case {
    const char* what;
    std::string parms;
    std::string entry_certificate;
    std::string traced;
  };
  const std::vector<Case> cases = {
      {"list mode", list_mode + ",sbt_certificate_file=" + certificate, "",
       kept},
      {"copy job", copy_job + ",sbt_certificate_file=" + certificate, "", kept},
      {"copy job, the entry names another file",
       copy_job + ",sbt_certificate_file=" + other, certificate, replaced},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    boost::filesystem::remove(trace_);
    const std::string config = dir_.WriteFile(
        "sbt_config.cfg",
        "catalog_view: \"cat1\" catalog_vips: \"127.0.0.1\"" +
            (c.entry_certificate.empty()
                 ? std::string()
                 : " sbt_certificate_file: \"" + c.entry_certificate + "\"") +
            "\n");
    const std::string piece = "p" + std::to_string(i);
    EXPECT_THAT(Session({"piece-backup " + piece, "piece-write 1 7", "close"},
                        ports + c.parms, {"SBT_CONFIG=" + config}),
                ElementsAreArray(BackedUp(1)));
    const std::vector<loopback_storage::JobRecord> jobs = tls_server->Jobs();
    ASSERT_EQ(jobs.size(), i + 1);
    EXPECT_TRUE(jobs[i].ended);
    EXPECT_TRUE(boost::filesystem::exists(
        tls_server->LocalPath(jobs[i].snapshot_view_name + "/" + piece)));
    EXPECT_THAT(Contents(tls_server->LocalPath("cat1/" + piece)),
                HasSubstr(":/" + jobs[i].snapshot_view_name + "\"\n"));
    EXPECT_TRUE(server_->Jobs().empty());
    EXPECT_THAT(Tree(Local("cat1")), ElementsAre());
    EXPECT_THAT(Tree(Local("data")), ElementsAre());
    const std::string trace = Contents(trace_);
    EXPECT_THAT(trace, HasSubstr("Using secure grpc."));
    EXPECT_THAT(trace, testing::Not(HasSubstr("Using grpc.")));
    EXPECT_THAT(trace, HasSubstr(c.traced));
  }
}

// A copy job takes the first configuration entry named like its catalog
// view whose addresses hold all of its own; later fitting entries are not
// used (the second one's certificate file does not exist).
TEST_F(SbtCatalogViewTest, CopyJobTakesTheFirstFittingEntry) {
  const std::string config =
      "SBT_CONFIG=" +
      dir_.WriteFile("copy.cfg",
                     "talvenor_cluster { catalog_view: \"cat1\" "
                     "catalog_vips: \"127.0.0.1\" }\n"
                     "talvenor_cluster { catalog_view: \"cat2\" "
                     "catalog_vips: \"127.0.0.3\" }\n"
                     "talvenor_cluster { catalog_view: \"cat2\" "
                     "catalog_vips: \"127.0.0.1\" }\n"
                     "talvenor_cluster { catalog_view: \"cat2\" "
                     "catalog_vips: \"127.0.0.1\" "
                     "sbt_certificate_file: \"/nonexistent/cert\" }\n");
  EXPECT_THAT(
      Session({"piece-backup p1", "piece-write 1 7", "close"},
              BackupParms("cat2") + ",is_zdlra_copy_job=true", {config}),
      ElementsAreArray(BackedUp(1)));
  EXPECT_THAT(Tree(Local("cat1")), ElementsAre());
  EXPECT_THAT(Contents(Local("cat2/p1")),
              HasSubstr("mount_path: \"dummy_vip:/data\""));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
