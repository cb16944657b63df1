// Searches over a session's catalog views through the exported entry
// points, by sessions in threads of one host against the loopback storage
// service, over gRPC and SunRPC: the configuration file names the catalog
// views "cat2" (which holds no record of the piece) and "catalog" (which
// holds it), and the piece itself lies in the data view "view".

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/view_files_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using bridge::ddw_portal::stub::LookupFileHandleArg;

// The catalog record of a piece in the data view "view".
constexpr char kRecord[] =
    "major_version: 1\nminor_version: 0\ndb_name: \"STDB\"\ndb_id: 1234\n"
    "mount_path: \"dummy_vip:/view\"\nvip: \"127.0.0.1\"\n";

class CatalogSearchTest : public TransportTest {
 protected:
  static constexpr int kSessions = 8;
  static constexpr int kBlocks = 3;

  void SetUp() override {
    TransportTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* view : {"cat2", "catalog"}) {
      ASSERT_TRUE(server_->CreateView(view).Ok()) << view;
    }
    // The piece "p1", and the piece "q" that only "cat2" knows, which
    // moves the searches' start to "cat2" (see StartAtCat2).
    HostSession writer(table_, ctx_size_);
    ASSERT_EQ(writer.Start(*server_, dir_.Path("writer"), TransportParms()),
              "");
    for (const char* piece : {"p1", "q"}) {
      ASSERT_EQ(writer.Backup(piece, kBlockSize, 0), "");
      ASSERT_EQ(writer.WriteAndClose(data_, kBlockSize), "");
    }
    // The process's sessions share their settings while one of them lives.
    ASSERT_TRUE(writer.End());
    std::ofstream(server_->LocalPath("catalog/p1")) << kRecord;
    std::ofstream(server_->LocalPath("cat2/q")) << kRecord;

    setenv("SBT_CONFIG",
           dir_.WriteFile("sbt_config.cfg",
                          "talvenor_cluster { catalog_view: \"cat2\" "
                          "catalog_vips: \"127.0.0.1\" }\n"
                          "talvenor_cluster { catalog_view: \"catalog\" "
                          "catalog_vips: \"127.0.0.1\" }\n")
               .c_str(),
           1);
    // Without vips in the parameters the session reads its catalog views
    // from the configuration file.
    const std::string parms =
        TransportParms("sbt_server_port=" + std::to_string(server_->port()));
    for (int i = 0; i < kSessions; ++i) {
      sessions_.push_back(std::make_unique<HostSession>(table_, ctx_size_));
      ASSERT_EQ(sessions_[i]->StartWith(
                    parms, dir_.Path("trace_" + std::to_string(i))),
                "");
    }
  }

  // Makes "cat2" the view where the next search starts: a search for "q"
  // that starts at "catalog" moves on to "cat2" and finds it there.
  void StartAtCat2() { EXPECT_EQ(sessions_[0]->Info("q"), "found"); }

  // The view that a search of session 0 for "p1" asks first.
  std::string FirstViewSearched() {
    const size_t before = server_->CallsOf("LookupFileHandle").size();
    EXPECT_EQ(sessions_[0]->Info("p1"), "found");
    const auto lookups = server_->CallsOf("LookupFileHandle");
    if (lookups.size() <= before) return "no lookup";
    return lookups[before].request_as<LookupFileHandleArg>()->nfs_mount_path();
  }

  // Runs `call` for every session in its own thread, all let go at once.
  // The service holds the searches' first lookups (of "cat2") until every
  // session has sent its own, so that all of them search from one start and
  // each one's miss moves the start while the others search.
  void AllAtOnce(const std::function<void(int)>& call) {
    const size_t before = server_->CallsOf("LookupFileHandle").size();
    loopback_storage::FaultRule hold;
    hold.set_method("LookupFileHandle");
    hold.set_call(static_cast<int64_t>(before) + 1);
    hold.set_times(kSessions);
    hold.set_hold(true);
    server_->AddFault(hold);
    StartLine start(kSessions);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        start.ArriveAndWait();
        call(i);
        ++finished;
      });
    }
    ReleaseOnceAllHeld(server_.get(), kSessions, finished);
    for (std::thread& thread : threads) thread.join();
    server_->faults()->ClearRules();
    // The held calls, by their numbers (the record is in answer order).
    int held = 0;
    for (const auto& lookup : server_->CallsOf("LookupFileHandle")) {
      if (lookup.call <= static_cast<int64_t>(before) ||
          lookup.call > static_cast<int64_t>(before) + kSessions) {
        continue;
      }
      ++held;
      EXPECT_EQ(lookup.request_as<LookupFileHandleArg>()->nfs_mount_path(),
                "dummy_vip:/cat2")
          << "a search did not start at cat2";
    }
    EXPECT_EQ(held, kSessions);
  }

  const std::string data_ = PseudoRandomBytes(kBlocks * kBlockSize, 64);
  std::vector<std::unique_ptr<HostSession>> sessions_;
};

INSTANTIATE_TEST_SUITE_P(Transports, CatalogSearchTest, testing::Bool(),
                         TransportName);

// Eight sessions search for the piece at once, round after round, each
// search starting at "cat2": every sbtinfo2 finds the piece and every
// restore hands over all its blocks. Searches that miss "cat2" together
// move the start past it once: the next search starts at "catalog".
TEST_P(CatalogSearchTest, EverySessionFindsAndRestoresThePiece) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> found(kSessions);
    StartAtCat2();
    AllAtOnce([&](int i) { found[i] = sessions_[i]->Info("p1"); });
    for (int i = 0; i < kSessions; ++i) EXPECT_EQ(found[i], "found") << i;
    EXPECT_EQ(FirstViewSearched(), "dummy_vip:/catalog");

    std::vector<std::string> restored(kSessions);
    std::vector<std::string> failed(kSessions);
    StartAtCat2();
    AllAtOnce([&](int i) {
      failed[i] = sessions_[i]->Restore("p1", kBlockSize);
      if (failed[i].empty()) {
        failed[i] = sessions_[i]->ReadAndClose(kBlockSize, &restored[i]);
      }
    });
    for (int i = 0; i < kSessions; ++i) {
      EXPECT_EQ(failed[i], "") << i;
      EXPECT_TRUE(restored[i] == data_) << i << ": " << restored[i].size()
                                        << " bytes restored";
    }
    EXPECT_EQ(FirstViewSearched(), "dummy_vip:/catalog");
  }
}

// Sessions whose catalog views have no record of a piece, or do not exist.
class CatalogViewsTest : public LateCallFixture {
 protected:
  // Catalog-mode parameters of the catalog view `catalog_view`, which is
  // not made, over the data view "view".
  std::string ParmsOfView(const std::string& catalog_view) const {
    return TransportParms(
        "vips=127.0.0.1,sbt_server_port=" + std::to_string(server_->port()) +
        ",data_view=view,catalog_view=" + catalog_view +
        ",sbt_disable_externally_triggered_backup=true");
  }

  // Backs up "p1" (`data_`) into the data view "view" and writes its record
  // into catalog view "catalog", which it makes. Then sessions read their
  // catalog views from a configuration file naming `catalog_views`, in
  // order; ConfigParms() starts such a session.
  void BackUpP1AndConfigure(const std::vector<std::string>& catalog_views) {
    ASSERT_TRUE(server_->CreateView("catalog").Ok());
    HostSession writer(table_, ctx_size_);
    ASSERT_EQ(writer.Start(*server_, dir_.Path("writer"), TransportParms()),
              "");
    ASSERT_EQ(writer.Backup("p1", kBlockSize, 0), "");
    ASSERT_EQ(writer.WriteAndClose(data_, kBlockSize), "");
    ASSERT_TRUE(writer.End());
    std::ofstream(server_->LocalPath("catalog/p1")) << kRecord;
    std::string config;
    for (const std::string& view : catalog_views) {
      config += "talvenor_cluster { catalog_view: \"" + view +
                "\" catalog_vips: \"127.0.0.1\" }\n";
    }
    setenv("SBT_CONFIG", dir_.WriteFile("sbt_config.cfg", config).c_str(), 1);
  }

  // Without vips in the parameters the session reads its catalog views from
  // the configuration file.
  std::string ConfigParms() const {
    return TransportParms("sbt_server_port=" + std::to_string(server_->port()));
  }

  const std::string data_ = PseudoRandomBytes(2 * kBlockSize, 65);
};

INSTANTIATE_TEST_SUITE_P(Transports, CatalogViewsTest, testing::Bool(),
                         TransportName);

// A piece that every catalog view answers it has no record of is missing:
// sbtrestore fails with 7502, as without catalog views, and sbtinfo2 lists
// it as not found. A view that could not be asked fails the restore with
// 7501 and its cause.
TEST_P(CatalogViewsTest, APieceNoViewHasARecordOfIsMissing) {
  const std::string missing =
      "sbtrestore: 7502 sbtrestore: file neverwas does not exist: no catalog "
      "view has a record of it";
  HostSession one_view(table_, ctx_size_);
  ASSERT_EQ(one_view.StartWith(CatalogParms(""), dir_.Path("one")), "");
  EXPECT_EQ(one_view.Restore("neverwas", kBlockSize), missing);
  EXPECT_EQ(one_view.Info("neverwas"), "not found");
  // The process's sessions share their settings while one of them lives.
  ASSERT_TRUE(one_view.End());

  BackUpP1AndConfigure({"cat", "catalog"});
  HostSession two_views(table_, ctx_size_);
  ASSERT_EQ(two_views.StartWith(ConfigParms(), dir_.Path("two")), "");
  EXPECT_EQ(two_views.Restore("neverwas", kBlockSize), missing);
  EXPECT_EQ(two_views.Info("neverwas"), "not found");
  EXPECT_EQ(two_views.Info("p1"), "found");

  // Every lookup refused: out of space, which is not sent again.
  loopback_storage::FaultRule refused;
  refused.set_method("LookupFileHandle");
  refused.set_call(
      static_cast<int64_t>(server_->CallsOf("LookupFileHandle").size()) + 1);
  refused.set_times(-1);
  refused.set_storage_error(14);
  server_->AddFault(refused);
  EXPECT_THAT(two_views.Restore("neverwas", kBlockSize),
              testing::StartsWith("sbtrestore: 7501 Unable to get metadata "
                                  "of file: neverwas, error: [kIOError]: "));
  server_->faults()->ClearRules();
  EXPECT_EQ(two_views.Restore("neverwas", kBlockSize), missing);
}

// A catalog view that does not exist is refused, as a data view that does
// not exist is, by every call that needs it, with a text that holds the
// cause whatever the piece's name; sbtremove2 does not take it for a view
// without the pieces.
TEST_P(CatalogViewsTest, ACatalogViewThatDoesNotExistIsRefused) {
  const std::string piece(120, 'p');
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(ParmsOfView("nosuch"), dir_.Path("trace")), "");
  EXPECT_EQ(session.Backup(piece, kBlockSize, 0, "orcl"),
            "sbtbackup: 7501 sbtbackup: Non-existing view: nosuch");
  EXPECT_EQ(session.Restore(piece, kBlockSize),
            "sbtrestore: 7501 sbtrestore: Non-existing view: nosuch");
  EXPECT_EQ(session.Info(piece),
            "sbtinfo2: 7501 sbtinfo2: Non-existing view: nosuch");
  EXPECT_EQ(session.Remove(piece),
            "sbtremove2: 7501 sbtremove2: Non-existing view: nosuch");
  EXPECT_EQ(ViewFiles(server_->LocalPath("view")), std::vector<std::string>{});
}

// Of several catalog views, one that does not exist is reported as such,
// and the others are still asked: a piece another view has is found and
// restored, and the failure of the missing view is traced; a piece none of
// the others has fails with the missing view, not as missing; a removal
// removes the record from the others and then fails with it.
TEST_P(CatalogViewsTest, AMissingViewAmongSeveralIsReportedAndTheOthersAsked) {
  BackUpP1AndConfigure({"nosuch", "catalog"});
  HostSession session(table_, ctx_size_);
  const std::string trace = dir_.Path("trace");
  ASSERT_EQ(session.StartWith(ConfigParms(), trace), "");
  // Each search starts at the view that does not exist.
  SbtCtx::index.store(0);
  EXPECT_EQ(session.Info("p1"), "found");
  SbtCtx::index.store(0);
  std::string restored;
  ASSERT_EQ(session.Restore("p1", kBlockSize), "");
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &restored), "");
  EXPECT_TRUE(restored == data_);
  const std::string traced = Contents(trace);
  for (const char* call : {"sbtinfo2", "sbtrestore"}) {
    EXPECT_THAT(traced, testing::HasSubstr(
                            std::string(call) +
                            ": catalog view 0 (dummy_vip:/nosuch) failed, "
                            "error: [kInvalid]: Non-existing view: nosuch\n"));
  }
  EXPECT_EQ(session.Info("neverwas"),
            "sbtinfo2: 7501 sbtinfo2: Non-existing view: nosuch");
  EXPECT_EQ(session.Restore("neverwas", kBlockSize),
            "sbtrestore: 7501 sbtrestore: Non-existing view: nosuch");
  EXPECT_EQ(session.Remove("p1"),
            "sbtremove2: 7501 sbtremove2: Non-existing view: nosuch");
  EXPECT_EQ(ViewFiles(server_->LocalPath("catalog")),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
