// What the tests of whole host sessions share: a host session driven call
// by call through the exported entry points, a start line for threads, the
// release of the service's held calls once every thread has one held, and
// the fixture of tests that back up pieces of one name against a loopback
// storage service, over gRPC or SunRPC, and the fixture of those whose
// service carries calls out late.

#ifndef PLUGINS_SBT_HOST_SESSION_FOR_TEST_H_
#define PLUGINS_SBT_HOST_SESSION_FOR_TEST_H_

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "boost/filesystem.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_lib.h"
#include "plugins/sbt/sbtinit_output_for_test.h"
#include "plugins/sbt/session_env.h"
#include "plugins/sbt/service_clock_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/view_files_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// `size` pseudo-random bytes (a multiple of 8) from `seed`.
inline std::string PseudoRandomBytes(size_t size, uint64_t seed) {
  std::string data(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&data[i], &x, 8);
  }
  return data;
}

// Lets a fixed number of threads go on together.
class StartLine {
 public:
  explicit StartLine(int count) : waiting_(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--waiting_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_;
};

// Lets the calls that `server` holds go once it holds one call of each of
// `threads` threads, less those that have ended (counted in `finished`):
// a thread that ends without a held call is not waited for.
inline void ReleaseOnceAllHeld(loopback_storage::LoopbackStorageServer* server,
                               int threads, const std::atomic<int>& finished) {
  thread::WaitUntil([&] {
    return server->WaitForHeld(threads - finished.load(),
                               std::chrono::milliseconds(10));
  });
  server->ReleaseHeld();
}

// One host session through the exported entry points, driven call by call,
// so that sessions of one thread can be interleaved. Each sbtinit2 is
// handed the session's environment (session_env.h): the timings in force
// (storage_options_for_test.h) and budgets of the session's own, without a
// limit until a test sets one through budgets().
class HostSession {
 public:
  HostSession(sbt_mms_fptr* table, unsigned long ctx_size)
      : table_(table),
        buffer_(ctx_size / 8 + 1, 0),
        budgets_(thread::RefusalBudgets::Made()) {}

  ~HostSession() {
    if (started_) table_->sbt_mms_fptr_sbtend(ctx(), 0);
  }

  // sbtend; false when it fails.
  bool End() {
    started_ = false;
    return table_->sbt_mms_fptr_sbtend(ctx(), 0) == 0;
  }

  // sbtinit2 on the view "view" of `server`, with `extra` added to the
  // parameter text; "" on success, else the session's error.
  std::string Start(const loopback_storage::LoopbackStorageServer& server,
                    const std::string& trace, const std::string& extra = "") {
    std::string parms =
        "vips=127.0.0.1,mount_path=" + server.MountPath("view") +
        ",sbt_server_port=" + std::to_string(server.port());
    if (!extra.empty()) parms += "," + extra;
    return StartWith(parms, trace);
  }

  // sbtinit2 with the parameter text `parms`.
  std::string StartWith(std::string parms, const std::string& trace) {
    parms_ = parms;
    trace_ = trace;
    std::string trace_path = trace;
    SessionEnv env = SessionEnvForTest(budgets_);
    sbtinit2_input input[] = {{SBT_INIT2IN_TRACE_FILE, &trace_path[0]},
                              {SBT_INIT2IN_PARMS, &parms[0]},
                              {kSbtInit2InSessionEnv, &env},
                              {SBT_LIST_END, nullptr}};
    sbtinit2_output* output = nullptr;
    started_ = true;
    return Check(table_->sbt_mms_fptr_sbtinit2(ctx(), 0, input, &output),
                 "sbtinit2");
  }

  // sbtend, then sbtinit2 of a new context with the parameters and trace
  // of the last start: the session's accessors take the timings in force
  // now (storage_options_for_test.h). "" on success.
  std::string Restart() {
    if (!End()) return "sbtend failed";
    std::fill(buffer_.begin(), buffer_.end(), 0);
    return StartWith(parms_, trace_);
  }

  // The budgets of the thread starts and watches of the session's units
  // (its accessors, its coordinator connector and what they make), kept
  // across Restart.
  const thread::RefusalBudgets& budgets() const { return budgets_; }

  // sbtbackup of piece `name` in blocks of `block_size`; `file_type` 0
  // gives no file type object, an empty `db_name` no database name (a
  // catalog-mode backup needs one).
  std::string Backup(const std::string& name, size_t block_size,
                     uint64_t file_type, std::string db_name = "") {
    std::string piece = name;
    sbtobject objects[] = {{SBT_OBJECT_FILE_TYPE, &file_type},
                           {SBT_OBJECT_DB_NAME, &db_name[0]},
                           {SBT_OBJECT_END, nullptr}};
    if (db_name.empty()) objects[1] = objects[2];
    if (file_type == 0) {
      objects[0] = objects[1];
      objects[1] = objects[2];
    }
    return Check(table_->sbt_mms_fptr_sbtbackup(ctx(), 0, &piece[0], objects,
                                                block_size, 0, 0, 0),
                 "sbtbackup");
  }

  // sbtrestore of piece `name` in blocks of `block_size`.
  std::string Restore(const std::string& name, size_t block_size) {
    std::string piece = name;
    return Check(
        table_->sbt_mms_fptr_sbtrestore(ctx(), 0, &piece[0], block_size),
        "sbtrestore");
  }

  // sbtread2 of blocks of `block_size` until the end of the open piece,
  // into *data, then sbtclose2; "" when the piece ended normally.
  std::string ReadAndClose(size_t block_size, std::string* data) {
    std::string block(block_size, '\0');
    while (table_->sbt_mms_fptr_sbtread2(ctx(), 0, &block[0]) == 0) {
      data->append(block);
    }
    unsigned long code = 0;
    char* text = nullptr;
    table_->sbt_mms_fptr_sbterror(ctx(), 0, &code, &text, nullptr);
    if (code != SBT_ERROR_END_OF_FILE) return Check(-1, "sbtread2");
    return Check(table_->sbt_mms_fptr_sbtclose2(ctx(), 0), "sbtclose2");
  }

  // sbtinfo2 of piece `name`: "found", "not found", or the failed call.
  std::string Info(const std::string& name) {
    std::string piece = name;
    char* names[] = {&piece[0], nullptr};
    sbtbfinfo* info = nullptr;
    const std::string failed = Check(
        table_->sbt_mms_fptr_sbtinfo2(ctx(), 0, names, &info), "sbtinfo2");
    if (!failed.empty()) return failed;
    for (const sbtbfinfo* item = info; item->sbtbfinfo_type != SBT_LIST_END;
         ++item) {
      if (item->sbtbfinfo_type == SBT_BFINFO_NOT_FOUND) return "not found";
    }
    return "found";
  }

  // sbtremove2 of piece `name`: "" when it succeeded, else the failed call.
  std::string Remove(const std::string& name) {
    return Remove(std::vector<std::string>{name});
  }

  // sbtremove2 of the pieces `names` in one call.
  std::string Remove(std::vector<std::string> names) {
    std::vector<char*> list;
    for (std::string& name : names) list.push_back(&name[0]);
    list.push_back(nullptr);
    return Check(table_->sbt_mms_fptr_sbtremove2(ctx(), 0, list.data()),
                 "sbtremove2");
  }

  // sbtwrite2 of every block of `data` (a whole number of blocks), the
  // piece left open.
  std::string Write(std::string data, size_t block_size) {
    for (size_t offset = 0; offset < data.size(); offset += block_size) {
      const std::string failed = Check(
          table_->sbt_mms_fptr_sbtwrite2(ctx(), 0, &data[offset]), "sbtwrite2");
      if (!failed.empty()) return failed;
    }
    return "";
  }

  // sbtclose2 of the open piece.
  std::string Close() {
    return Check(table_->sbt_mms_fptr_sbtclose2(ctx(), 0), "sbtclose2");
  }

  // Write, then Close.
  std::string WriteAndClose(std::string data, size_t block_size) {
    const std::string failed = Write(std::move(data), block_size);
    return failed.empty() ? Close() : failed;
  }

  // The session's context buffer, for tests that look at what the library
  // keeps of the session (the SbtCtx that sbtinit2 made in it).
  void* ctx() { return buffer_.data(); }

 private:

  std::string Check(int rc, const char* call) {
    if (rc == 0) return "";
    unsigned long code = 0;
    char* text = nullptr;
    table_->sbt_mms_fptr_sbterror(ctx(), 0, &code, &text, nullptr);
    return std::string(call) + ": " + std::to_string(code) + " " +
           (text != nullptr ? text : "");
  }

  sbt_mms_fptr* const table_;
  std::vector<uint64_t> buffer_;
  bool started_ = false;
  // Handed to every sbtinit2.
  const thread::RefusalBudgets budgets_;
  // The parameters and trace of the last start.
  std::string parms_;
  std::string trace_;
};

class PieceNameTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SBT_CONFIG", "/nonexistent/sbt_config.cfg", 1);
    loopback_storage::ServerOptions options;
    options.views = {"view"};
    options.sunrpc_port = 0;
    plugins::Error error;
    server_ = loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    const SbtinitOutputForTest output = RunSbtinit(&sbtinit);
    table_ = output.table;
    ctx_size_ = output.ctx_size;
    ASSERT_NE(table_, nullptr);
  }

  // The names in the view's directory on the service's disk, sorted, the
  // folder of claims left out.
  std::vector<std::string> ViewEntries() const {
    return ViewFiles(server_->LocalPath("view"));
  }

  // The names in the folder of claims of the view "view", sorted.
  std::vector<std::string> ClaimEntries() const {
    return ClaimFiles(server_->LocalPath("view"));
  }

  // The path of `name` in the folder of claims of the view `view`, on the
  // service's disk.
  std::string ClaimPath(const std::string& view,
                        const std::string& name) const {
    return server_->LocalPath(view + "/" + kClaimFolderName + "/" + name);
  }

  // Makes the folder of claims of the view "view" on the service's disk,
  // for a test that puts a claim there itself.
  void MakeClaimFolder() const {
    boost::filesystem::create_directories(
        server_->LocalPath(std::string("view/") + kClaimFolderName));
  }

  static constexpr size_t kBlockSize = 64 * 1024;
  TempDirForTest dir_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server_;
  sbt_mms_fptr* table_ = nullptr;
  unsigned long ctx_size_ = 0;
};

// A PieceNameTest run over gRPC (parameter false) and over SunRPC (true).
class TransportTest : public PieceNameTest,
                      public testing::WithParamInterface<bool> {
 protected:
  // `parms` with the items that send a session over this test's transport.
  std::string TransportParms(const std::string& parms = "") const {
    if (!GetParam()) return parms;
    const std::string sunrpc = "sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                               std::to_string(server_->sunrpc_port());
    return parms.empty() ? sunrpc : parms + "," + sunrpc;
  }
};

// The fixture of tests whose service carries calls out after the client
// gave up on them, or while another session works on the name.
class LateCallFixture : public TransportTest {
 protected:
  // Holds the `n`-th next call of `method` until released; with `late`,
  // carries it out then even when its client has given up on it meanwhile.
  void HoldNext(const std::string& method, int64_t n, bool late) {
    loopback_storage::FaultRule hold;
    hold.set_method(method);
    hold.set_call(static_cast<int64_t>(server_->CallsOf(method).size()) + n);
    hold.set_hold(true);
    hold.set_carry_out_late(late);
    server_->AddFault(hold);
  }

  // Holds the next call of `method` and carries it out late (HoldNext).
  void HoldAndCarryOutLate(const std::string& method) {
    HoldNext(method, 1, /*late=*/true);
  }

  // Every send of `method` from the `nth` next one on (1: the next)
  // answers the storage error `type`.
  void RefuseEvery(const std::string& method, int32_t type, int64_t nth = 1) {
    loopback_storage::FaultRule refused;
    refused.set_method(method);
    refused.set_call(server_->faults()->Received(method) + nth);
    refused.set_times(-1);
    refused.set_storage_error(type);
    server_->AddFault(refused);
  }

  // Releases the held calls and waits until the service has carried out
  // `count` more calls of `method` than `before`.
  void ReleaseAndWaitFor(const std::string& method, size_t before,
                         size_t count) {
    server_->ReleaseHeld();
    thread::WaitUntil(
        [&] { return server_->CallsOf(method).size() >= before + count; });
    server_->faults()->ClearRules();
  }

  // Settings of one send per call, and of one re-send per call, each send
  // with a deadline of a second.
  static constexpr char kOneShortSend[] =
      "sbt_grpc_client_timeout_msecs=1000,sbt_num_rpc_retries=0";
  static constexpr char kOneShortResend[] =
      "sbt_grpc_client_timeout_msecs=1000,sbt_num_rpc_retries=1";

  // Session settings of kOneShortSend on the test's transport.
  std::string OneShortSendParms() const {
    return TransportParms(kOneShortSend);
  }

  // Session settings of kOneShortResend on the test's transport.
  std::string OneShortResendParms() const {
    return TransportParms(kOneShortResend);
  }

  // Session parameters of catalog mode: data view `data_view` (made here),
  // catalog view "cat" (made here), plain writes, and `extra`; without the
  // coordinator job unless `with_job`.
  std::string CatalogParms(const std::string& extra,
                           const std::string& data_view = "view",
                           bool with_job = false) {
    server_->CreateView("cat");
    server_->CreateView(data_view);
    return TransportParms(
        "vips=127.0.0.1,sbt_server_port=" + std::to_string(server_->port()) +
        ",data_view=" + data_view + ",catalog_view=cat," +
        (with_job ? "" : "sbt_disable_externally_triggered_backup=true,") +
        "disable_source_side_dedup=true" + (extra.empty() ? "" : ",") + extra);
  }

  // Waits until the claims `claims` (their paths on the service's disk)
  // are older than a claim life of a second, then, with that life in
  // force, starts `session` again and backs `data` up as "piece" (database
  // `db_name` for a catalog-mode session): the close takes the stale claims
  // over, and the piece restores whole.
  void BackUpOnceStale(HostSession* session,
                       const std::vector<std::string>& claims,
                       const std::string& data,
                       const std::string& db_name = "") {
    const int64_t life_usecs = 1000000;
    for (const std::string& claim : claims) {
      WaitUntilOlderThan(claim, life_usecs);
    }
    ScopedStorageTimings short_life(TimingsWithClaimLife(life_usecs));
    ASSERT_EQ(session->Restart(), "");
    ASSERT_EQ(session->Backup("piece", kBlockSize, 0, db_name), "");
    EXPECT_EQ(session->WriteAndClose(data, kBlockSize), "");
    std::string restored;
    ASSERT_EQ(session->Restore("piece", kBlockSize), "");
    EXPECT_EQ(session->ReadAndClose(kBlockSize, &restored), "");
    EXPECT_TRUE(restored == data);
  }
};

// `text` as a regular expression that matches it alone.
inline std::string QuoteForRegex(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    if (strchr(".[]{}()*+?^$|\\", c) != nullptr) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// What sbtclose2 of `name` returns while a live claim holds the name, or the
// marker of another close or removal taking its stale claim over: until
// when the name is claimed by the service's clock, and by which file of the
// folder of claims in `folder` ("" for the name's view itself, else the
// directory with a trailing "/"); "(live)" instead of the time for a claim
// made since the close's listing.
inline testing::Matcher<std::string> CloseOfClaimedName(
    const std::string& name, const std::string& folder = "") {
  const std::string holder = QuoteForRegex(folder) + "\\.sbt_claims/" +
                             QuoteForRegex(name) + "\\.[0-9 ]{16}\\.tmp";
  return testing::MatchesRegex(
      "sbtclose2: 7503 sbtclose2: file " + QuoteForRegex(name) +
      ": Claimed (until [-0-9]{10} [:0-9]{8} UTC \\(service clock\\) by " +
      holder + "|by " + holder + " \\(live\\))");
}

// What sbtclose2 of `name` returns when another close or removal of the name
// came first: the name holds its piece, or it is claimed.
inline testing::Matcher<std::string> CloseRefusedByAnother(
    const std::string& name) {
  return testing::AnyOf(
      "sbtclose2: 7503 sbtclose2: file " + name + " already exists",
      CloseOfClaimedName(name));
}

inline std::string TransportName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "SunRpc" : "Grpc";
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_HOST_SESSION_FOR_TEST_H_
