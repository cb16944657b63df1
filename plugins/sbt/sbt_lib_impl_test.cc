// The state checks of the session calls on a context made ready by hand,
// whole sessions started at once in several threads of this process
// through the exported entry points, against loopback storage services,
// backups of one piece name through those entry points (overlapping ones,
// and ones whose close loses the service's answer), and the sessions of
// children forked while threads run sessions.

#include "plugins/sbt/sbt_lib_impl.h"

#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/forked_child_for_test.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/sbt_lib.h"
#include "plugins/sbt/sbtinit_output_for_test.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/sunrpc_stub.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "util/net/grpclib/grpc_process.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class OpenFile : public FileHandle {};

// `size` pseudo-random bytes (a multiple of 8) from `seed`.
std::string PseudoRandomBytes(size_t size, uint64_t seed) {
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

class SbtLibImplTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = SbtCtx::ConstructInPlace(storage_);
    ASSERT_NE(ctx_, nullptr);
    ctx_->is_init2_called = true;
    ctx_->is_session_ready = true;
    ctx_->process_id = getpid();
    ctx_->parent_process_id = getppid();
  }
  void TearDown() override { EXPECT_EQ(SbtEndImpl(storage_, 0), 0); }

  // The stored failure as "<code> <text>", or "none".
  std::string Error() {
    unsigned long code = 0;
    char* text = nullptr;
    if (SbtErrorImpl(storage_, 0, &code, &text, nullptr) != 0) return "none";
    return std::to_string(code) + " " + text;
  }

  alignas(SbtCtx) unsigned char storage_[sizeof(SbtCtx)] = {};
  SbtCtx* ctx_ = nullptr;
};

TEST_F(SbtLibImplTest, CallsOutOfOrderAreRefusedWithTheirTexts) {
  char name[] = "piece";
  char* names[] = {name, nullptr};
  sbtobject objects[] = {{SBT_OBJECT_END, nullptr}};
  char block[16] = {};
  sbtbfinfo* info = nullptr;
  struct Case {
    std::function<int()> call;
    std::string error;
  };
  // No file open.
  const Case kNoFile[] = {
      {[&] { return SbtWrite2Impl(storage_, 0, block); },
       "7501 sbtwrite2: sbtbackup was never called."},
      {[&] { return SbtClose2Impl(storage_, 0); },
       "7501 sbtclose2: no file is open."},
      {[&] { return SbtRead2Impl(storage_, 0, block); },
       "7501 sbtread2: no file is open."},
      {[&] { return SbtBackupImpl(storage_, 0, nullptr, objects, 512, 0, 0, 0); },
       "7501 sbtbackup: the backup file name is null."},
      {[&] { return SbtBackupImpl(storage_, 0, name, nullptr, 512, 0, 0, 0); },
       "7501 sbtbackup: the object list is null."},
      {[&] { return SbtRestoreImpl(storage_, 0, nullptr, 512); },
       "7501 sbtrestore: the backup file name is null."},
      {[&] { return SbtInfo2Impl(storage_, 0, nullptr, &info); },
       "7501 sbtinfo2: the backup file name list is null."},
      {[&] { return SbtInfo2Impl(storage_, 0, names, nullptr); },
       "7501 sbtinfo2: the output list pointer is null."},
      {[&] { return SbtRemove2Impl(storage_, 0, nullptr); },
       "7501 sbtremove2: the backup file name list is null."},
      // A session without a data view (this one has no accessor at all).
      {[&] { return SbtBackupImpl(storage_, 0, name, objects, 512, 0, 0, 0); },
       "7501 sbtbackup: vips is not set."},
      {[&] { return SbtRestoreImpl(storage_, 0, name, 512); },
       "7501 sbtrestore: the session has no data view to restore from."},
      {[&] { return SbtInfo2Impl(storage_, 0, names, &info); },
       "7501 sbtinfo2: the session has no data view to look in."},
      {[&] { return SbtRemove2Impl(storage_, 0, names); },
       "7501 sbtremove2: the session has no data view to remove from."},
  };
  for (const Case& c : kNoFile) {
    EXPECT_EQ(c.call(), -1) << c.error;
    EXPECT_EQ(Error(), c.error);
  }

  // A backup file open.
  ctx_->file_handle = std::make_shared<OpenFile>();
  ctx_->piece_state = PieceState::kBackup;
  const Case kBackupOpen[] = {
      {[&] { return SbtBackupImpl(storage_, 0, name, objects, 512, 0, 0, 0); },
       "7501 sbtbackup: a backup file is already open."},
      {[&] { return SbtRestoreImpl(storage_, 0, name, 512); },
       "7501 sbtrestore: a file is already open."},
      {[&] { return SbtRead2Impl(storage_, 0, block); },
       "7501 sbtread2: sbtrestore was never called."},
      {[&] { return SbtWrite2Impl(storage_, 0, nullptr); },
       "7501 sbtwrite2: input data buffer is null."},
  };
  for (const Case& c : kBackupOpen) {
    EXPECT_EQ(c.call(), -1) << c.error;
    EXPECT_EQ(Error(), c.error);
  }

  // A restore file open.
  ctx_->piece_state = PieceState::kRestore;
  EXPECT_EQ(SbtRead2Impl(storage_, 0, nullptr), -1);
  EXPECT_EQ(Error(), "7501 sbtread2: input data buffer is null.");
  EXPECT_EQ(SbtWrite2Impl(storage_, 0, block), -1);
  EXPECT_EQ(Error(), "7501 sbtwrite2: sbtbackup was never called.");
  // The handle was made by hand, without an accessor to close it with.
  ctx_->file_handle.reset();
}

// sbterror hands out the stored text, and a clearing call that passes its
// checks hides it again.
TEST_F(SbtLibImplTest, ErrorReportsOnlyTheLastFailure) {
  EXPECT_EQ(Error(), "none");
  EXPECT_EQ(SbtClose2Impl(storage_, 0), -1);
  unsigned long code = 0;
  char* native = nullptr;
  char* utf8 = reinterpret_cast<char*>(1);
  ASSERT_EQ(SbtErrorImpl(storage_, 0, &code, &native, &utf8), 0);
  EXPECT_EQ(code, 7501u);
  EXPECT_STREQ(native, "sbtclose2: no file is open.");
  EXPECT_EQ(utf8, nullptr);
  EXPECT_EQ(SbtErrorImpl(storage_, 0, nullptr, &native, &utf8), -1);
  EXPECT_EQ(SbtErrorImpl(storage_, 0, &code, nullptr, &utf8), -1);
  EXPECT_EQ(SbtCommandImpl(storage_, 0, nullptr), 0);
  EXPECT_EQ(Error(), "7501 sbtclose2: no file is open.");
}

// Where a call of the parent test runs.
enum class Caller {
  kSameProcess,  // the process that built the context, parent unchanged
  kForkedChild,  // a child forked from it, working on a copy of the context
  kReparented,   // a process that built its context, then lost its parent
};

// Everything `fd` gives until its end, which it closes.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, n);
  close(fd);
  return text;
}

// Hands `text` to the test through `fd` and ends the process at once, so
// that nothing of the test process (destructors, exit handlers) runs in it.
[[noreturn]] void ReportAndExit(int fd, const std::string& text) {
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  _exit(0);
}

class ParentTestTest : public SbtLibImplTest {
 protected:
  // What `call` returns run by `caller`. A re-parented process builds its
  // context as sbtinit2 does (its own process and parent ids), calls once
  // while its parent lives and once after that parent has exited, and
  // answers "<first> then <second>". Each child ends itself with SIGALRM
  // after ten seconds, so a wait cannot hang the test.
  std::string RunBy(Caller caller, const std::function<std::string()>& call) {
    if (caller == Caller::kSameProcess) return call();
    int results[2];
    if (pipe(results) != 0) return "no pipe";
    if (caller == Caller::kForkedChild) {
      const pid_t child = fork();
      if (child == 0) {
        close(results[0]);
        alarm(10);
        ReportAndExit(results[1], call());
      }
      close(results[1]);
      const std::string text = ReadToEnd(results[0]);
      waitpid(child, nullptr, 0);
      return text;
    }
    // This process takes in the orphan, so its new parent is known and it
    // can be waited for.
    int was_subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int started[2];
    if (pipe(started) != 0) return "no pipe";
    const pid_t parent = fork();
    if (parent == 0) {
      close(results[0]);
      alarm(10);
      if (fork() == 0) {
        close(started[0]);
        ctx_->process_id = getpid();
        ctx_->parent_process_id = getppid();
        const pid_t first_parent = getppid();
        const std::string first = call();
        // Lets the parent go.
        close(started[1]);
        while (getppid() == first_parent) usleep(1000);
        ReportAndExit(results[1], std::to_string(getpid()) + " " + first +
                                      " then " + call());
      }
      // Goes once the child has made its first call.
      close(started[1]);
      char byte;
      [[maybe_unused]] const ssize_t got = read(started[0], &byte, 1);
      _exit(0);
    }
    close(started[0]);
    close(started[1]);
    close(results[1]);
    waitpid(parent, nullptr, 0);
    std::string text = ReadToEnd(results[0]);
    // The orphan became this process's child: reaped here.
    const size_t blank = text.find(' ');
    if (blank != std::string::npos) {
      waitpid(static_cast<pid_t>(atoi(text.c_str())), nullptr, 0);
      text.erase(0, blank + 1);
    }
    prctl(PR_SET_CHILD_SUBREAPER, was_subreaper);
    return text;
  }

  // `result` and the stored failure as "<result> <code> <text>".
  std::string Outcome(int result) {
    return std::to_string(result) + " " + Error();
  }
};

// sbtwrite2 and sbtread2 refuse a session whose process's parent is no
// longer the one it had at sbtinit2: in a forked child, and in the process
// that built the session once its parent has gone.
TEST_F(ParentTestTest, DataCallsRefuseAChangedParent) {
  char block[16] = {};
  const struct {
    const char* label;
    std::function<int()> call;
    std::string passed;  // the call's next check speaks
  } kCalls[] = {
      {"sbtwrite2", [&] { return SbtWrite2Impl(storage_, 0, block); },
       "-1 7501 sbtwrite2: sbtbackup was never called."},
      {"sbtread2", [&] { return SbtRead2Impl(storage_, 0, block); },
       "-1 7501 sbtread2: no file is open."},
  };
  for (const auto& c : kCalls) {
    const std::string refused =
        std::string("-1 7501 ") + c.label + ": parent process id changed.";
    const struct {
      Caller caller;
      std::string outcome;
    } kCallers[] = {
        {Caller::kSameProcess, c.passed},
        {Caller::kForkedChild, refused},
        {Caller::kReparented, c.passed + " then " + refused},
    };
    for (const auto& row : kCallers) {
      SCOPED_TRACE(testing::Message()
                   << c.label << " caller " << static_cast<int>(row.caller));
      EXPECT_EQ(RunBy(row.caller, [&] { return Outcome(c.call()); }),
                row.outcome);
    }
  }
}

// ---------------------------------------------------------------------------
// Sessions of one process that start at the same time, each naming its own
// storage service by port in its parameter text.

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

// One host session through the exported entry points, driven call by call,
// so that sessions of one thread can be interleaved.
class HostSession {
 public:
  HostSession(sbt_mms_fptr* table, unsigned long ctx_size)
      : table_(table), buffer_(ctx_size / 8 + 1, 0) {}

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
    std::string parms = "vips=127.0.0.1,mount_path=" +
                        server.MountPath("view") +
                        ",sbt_server_port=" + std::to_string(server.port());
    if (!extra.empty()) parms += "," + extra;
    std::string trace_path = trace;
    sbtinit2_input input[] = {{SBT_INIT2IN_TRACE_FILE, &trace_path[0]},
                              {SBT_INIT2IN_PARMS, &parms[0]},
                              {SBT_LIST_END, nullptr}};
    sbtinit2_output* output = nullptr;
    started_ = true;
    return Check(table_->sbt_mms_fptr_sbtinit2(ctx(), 0, input, &output),
                 "sbtinit2");
  }

  // sbtbackup of piece `name` in blocks of `block_size`; `file_type` 0
  // gives no file type object.
  std::string Backup(const std::string& name, size_t block_size,
                     uint64_t file_type) {
    std::string piece = name;
    sbtobject objects[] = {{SBT_OBJECT_FILE_TYPE, &file_type},
                           {SBT_OBJECT_END, nullptr}};
    if (file_type == 0) objects[0] = objects[1];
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
    std::string piece = name;
    char* names[] = {&piece[0], nullptr};
    return Check(table_->sbt_mms_fptr_sbtremove2(ctx(), 0, names),
                 "sbtremove2");
  }

  // sbtwrite2 of every block of `data` (a whole number of blocks), then
  // sbtclose2.
  std::string WriteAndClose(std::string data, size_t block_size) {
    for (size_t offset = 0; offset < data.size(); offset += block_size) {
      const std::string failed =
          Check(table_->sbt_mms_fptr_sbtwrite2(ctx(), 0, &data[offset]),
                "sbtwrite2");
      if (!failed.empty()) return failed;
    }
    return Check(table_->sbt_mms_fptr_sbtclose2(ctx(), 0), "sbtclose2");
  }

 private:
  void* ctx() { return buffer_.data(); }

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
};

class ConcurrentSessionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // No configuration file of the machine is read.
    setenv("SBT_CONFIG", "/nonexistent/sbt_config.cfg", 1);
    for (auto* server : {&a_, &b_}) {
      loopback_storage::ServerOptions options;
      options.views = {"view"};
      plugins::Error error;
      *server = loopback_storage::LoopbackStorageServer::Start(options, &error);
      ASSERT_NE(*server, nullptr) << error.ToString();
    }
    const SbtinitOutputForTest output = RunSbtinit(&sbtinit);
    table_ = output.table;
    ctx_size_ = output.ctx_size;
    ASSERT_NE(table_, nullptr);
  }

  // One session on `server`: starts at `start` together with the others,
  // backs up the piece `name` of one block and ends. "" on success, else
  // the failed call with the session's error.
  std::string BackUpOnePiece(const loopback_storage::LoopbackStorageServer& server,
                             const std::string& name, const std::string& trace,
                             StartLine* start) {
    HostSession session(table_, ctx_size_);
    start->ArriveAndWait();
    std::string failed = session.Start(server, trace);
    if (failed.empty()) failed = session.Backup(name, kBlockSize, 0);
    if (failed.empty()) {
      failed = session.WriteAndClose(std::string(kBlockSize, 'x'), kBlockSize);
    }
    if (failed.empty() && !session.End()) return "sbtend";
    return failed;
  }

  static bool PieceOn(const loopback_storage::LoopbackStorageServer& server,
                      const std::string& name) {
    struct stat st;
    return stat(server.LocalPath("view/" + name).c_str(), &st) == 0;
  }

  static constexpr size_t kBlockSize = 8192;
  TempDirForTest dir_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> a_;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> b_;
  sbt_mms_fptr* table_ = nullptr;
  unsigned long ctx_size_ = 0;
};

// Eight sessions in eight threads start at once, half on service A and half
// on service B: every piece is found on its own service and on no other.
TEST_F(ConcurrentSessionsTest, EachSessionReachesOnlyItsOwnService) {
  constexpr int kSessions = 8;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    StartLine start(kSessions);
    std::vector<std::string> failures(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        const auto& server = i % 2 == 0 ? *a_ : *b_;
        failures[i] = BackUpOnePiece(
            server, "piece_" + std::to_string(round) + "_" + std::to_string(i),
            dir_.Path("trace_" + std::to_string(i) + ".log"), &start);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kSessions; ++i) {
      const std::string name =
          "piece_" + std::to_string(round) + "_" + std::to_string(i);
      const auto& own = i % 2 == 0 ? *a_ : *b_;
      const auto& other = i % 2 == 0 ? *b_ : *a_;
      EXPECT_EQ(failures[i], "") << name;
      EXPECT_TRUE(PieceOn(own, name)) << name << " is not on its own service";
      EXPECT_FALSE(PieceOn(other, name)) << name << " reached the other service";
    }
  }
  EXPECT_EQ(LiveSessionCount(), 0);
}

// Whether a piece holds archived logs is its own session's fact: an
// archived-log piece of one session never makes another session's pieces
// go plain, and another session's datafile piece never makes it go
// deduplicated.
TEST_F(ConcurrentSessionsTest, ArchivedLogPieceStaysInItsSession) {
  constexpr size_t kBlock = 1 << 20;
  const std::string data = PseudoRandomBytes(4 * kBlock, 0);
  HostSession datafiles(table_, ctx_size_);
  HostSession logs(table_, ctx_size_);
  ASSERT_EQ(datafiles.Start(*a_, dir_.Path("datafiles.log")), "");
  ASSERT_EQ(logs.Start(*a_, dir_.Path("logs.log")), "");
  // The service holds the data once.
  ASSERT_EQ(datafiles.Backup("first", kBlock, 0), "");
  ASSERT_EQ(datafiles.WriteAndClose(data, kBlock), "");
  int64_t physical = a_->Stats().physical_bytes;

  // An archived-log piece is open in the other session: the datafile piece,
  // whose sbtbackup names no file type, still sends hashes only.
  ASSERT_EQ(logs.Backup("log", kBlock, 2), "");
  ASSERT_EQ(datafiles.Backup("second", kBlock, 0), "");
  ASSERT_EQ(datafiles.WriteAndClose(data, kBlock), "");
  EXPECT_EQ(a_->Stats().physical_bytes, physical);
  physical = a_->Stats().physical_bytes;

  // A datafile piece opened meanwhile in the other session: the archived
  // log still goes whole.
  ASSERT_EQ(datafiles.Backup("third", kBlock, 1), "");
  ASSERT_EQ(logs.WriteAndClose(data, kBlock), "");
  EXPECT_EQ(a_->Stats().physical_bytes,
            physical + static_cast<int64_t>(data.size()));
  physical = a_->Stats().physical_bytes;
  ASSERT_EQ(datafiles.WriteAndClose(data, kBlock), "");
  EXPECT_EQ(a_->Stats().physical_bytes, physical);
}

// The session derives its lookup re-sends once it knows its views, after
// it made its accessors; they reach those accessors: with no catalog view
// a lookup is re-sent as often as any call.
TEST_F(ConcurrentSessionsTest, DerivedLookupRetriesReachTheSessionsAccessors) {
  ScopedStorageResendDelay short_resend_delay(2);
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*a_, dir_.Path("trace.log"), "sbt_num_rpc_retries=2"),
            "");
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(session.WriteAndClose(std::string(kBlockSize, 'x'), kBlockSize),
            "");
  const size_t before = a_->CallsOf("LookupFileHandle").size();
  loopback_storage::FaultRule retry;
  retry.set_method("LookupFileHandle");
  retry.set_call(static_cast<int64_t>(before) + 1);
  retry.set_times(2);
  retry.set_storage_error(5);  // kRetry
  a_->AddFault(retry);
  EXPECT_EQ(session.Restore("piece", kBlockSize), "");
  EXPECT_EQ(a_->CallsOf("LookupFileHandle").size(), before + 3);
}

// ---------------------------------------------------------------------------
// Backups of one piece name: the name goes to exactly one backup, whole,
// also when closes overlap or the service's answer to the close's rename
// is lost.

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

  // The names in the view's directory on the service's disk, sorted.
  std::vector<std::string> ViewEntries() const {
    return Entries(server_->LocalPath("view"));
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

std::string TransportName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "SunRpc" : "Grpc";
}

// Two sessions back up the piece "piece" at once: both are past sbtbackup
// when either closes, and the service holds every rename until both
// closes have gone as far as they can without one. Exactly one sbtclose2
// succeeds; the other is refused with 7503, its file discarded, and the
// piece restores as the winner's data.
TEST_F(PieceNameTest, OverlappingBackupsOfOneNameOnlyOneSucceeds) {
  ScopedStorageResendDelay short_resend_delay(5);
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
  thread::WaitUntil([&] {
    return server_->WaitForHeld(2 - finished.load(),
                                std::chrono::milliseconds(10));
  });
  server_->ReleaseHeld();
  for (std::thread& close : closes) close.join();

  const int winner = closed[0].empty() ? 0 : 1;
  const int loser = 1 - winner;
  EXPECT_EQ(closed[winner], "");
  EXPECT_EQ(closed[loser],
            "sbtclose2: 7503 sbtclose2: file piece already exists");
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
  ScopedStorageResendDelay short_resend_delay(5);
  ScopedSunrpcStubCallTimeout short_timeout(1000);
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
  ScopedStorageResendDelay short_resend_delay(5);
  std::vector<std::unique_ptr<HostSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<HostSession>(table_, ctx_size_));
    ASSERT_EQ(sessions[i]->Start(*server_,
                                 dir_.Path("trace_" + std::to_string(i)),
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
    thread::WaitUntil([&] {
      return server_->WaitForHeld(kSessions - finished.load(),
                                  std::chrono::milliseconds(10));
    });
    server_->ReleaseHeld();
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
        EXPECT_EQ(closed[i],
                  "sbtclose2: 7503 sbtclose2: file piece already exists")
            << i;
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

class ForkDuringSessionsTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, ForkDuringSessionsTest, testing::Bool(),
                         TransportName);

// Six threads start a session, look a piece up and end the session, round
// after round, while this thread forks thirty children, one after each
// round some thread finished, so that the forks fall anywhere in the
// threads' calls. Each child starts a session at once. Whatever the
// threads held at its fork, the child's sbtinit2 returns: over SunRPC with
// a session that works, over gRPC (which the parent started) with the
// refusal. Its sbtend returns too. (A process in which an earlier test
// started gRPC refuses a SunRPC child's session as well; ctest runs each
// test in a process of its own.)
TEST_P(ForkDuringSessionsTest, EveryChildsSessionStartReturns) {
  if (kForkWhileThreadsAllocate != nullptr) {
    GTEST_SKIP() << kForkWhileThreadsAllocate;
  }
  // The SunRPC child's session starts its accessor's worker.
  if (GetParam() && kChildCannotStartThreads != nullptr) {
    GTEST_SKIP() << kChildCannotStartThreads;
  }
  constexpr int kThreads = 6;
  constexpr int kChildren = 30;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> rounds{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string trace = dir_.Path("trace_" + std::to_string(i));
      while (!stop.load()) {
        HostSession session(table_, ctx_size_);
        std::string failed = session.Start(*server_, trace, TransportParms());
        if (failed.empty()) {
          const std::string found = session.Info("piece");
          if (found != "not found") failed = found;
        }
        if (!session.End() && failed.empty()) failed = "sbtend";
        if (failures[i].empty()) failures[i] = failed;
        ++rounds;
      }
    });
  }

  const std::string refused =
      "sbtinit2: 7501 sbtinit2: this process was forked from process " +
      std::to_string(getpid()) + " after that started gRPC";
  const std::function<int()> child = [&] {
    const bool works = GetParam() &&
                       util::net::grpclib::GrpcStartedByAnotherProcess() == 0;
    HostSession session(table_, ctx_size_);
    const std::string started =
        session.Start(*server_, dir_.Path("child_trace"), TransportParms());
    const bool as_expected =
        works ? started.empty() && session.Info("piece") == "not found"
              : started.rfind(refused, 0) == 0;
    return session.End() && as_expected ? 0 : 1;
  };
  // Every thread has had a session: gRPC is started.
  thread::WaitUntil([&] { return rounds.load() >= kThreads; });
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const int64_t seen = rounds.load();
    thread::WaitUntil([&] { return rounds.load() > seen; });
    children.push_back(ForkChild(child, ChildExit::kImmediate));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  std::vector<std::string> ends;
  for (const pid_t pid : children) {
    ends.push_back(WaitForChild(pid, deadline));
  }
  EXPECT_EQ(ends, std::vector<std::string>(kChildren, "exited 0"));
  EXPECT_EQ(failures, std::vector<std::string>(kThreads, ""));
}

// The close's claim is carried out, but its answer is lost and so are the
// answers of its re-sends. The close fails; a repeat of the claim's create
// shows it to be this close's, so it goes, with the temporary file: the
// name is free, and a new backup of it succeeds.
TEST_F(PieceNameTest, ClaimWhoseAnswerWasLostDoesNotStay) {
  ScopedStorageResendDelay short_resend_delay(5);
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace"),
                          "sbt_num_rpc_retries=2"),
            "");
  const std::string data = PseudoRandomBytes(3 * kBlockSize, 4);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  loopback_storage::FaultRule lost;
  lost.set_method("CreateFile");
  lost.set_call(static_cast<int64_t>(server_->CallsOf("CreateFile").size()) +
                1);
  lost.set_times(3);  // the claim and its two re-sends
  lost.set_after_operation(true);
  lost.set_grpc_status(14);  // UNAVAILABLE
  server_->AddFault(lost);
  EXPECT_THAT(session.WriteAndClose(data, kBlockSize),
              testing::StartsWith("sbtclose2: 7501 "));
  server_->faults()->ClearRules();

  EXPECT_EQ(ViewEntries(), std::vector<std::string>{});
  EXPECT_EQ(session.Info("piece"), "not found");
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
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

// A close cut off between its claim and its rename (the service refuses
// the rename and every removal after it, as a service lost in that window
// would leave things): the name holds nothing, so the piece is neither
// found nor restored; the claim stays, so a new backup of the name fails
// at its close with 7503 until sbtremove2 of the name takes the claim.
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
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "piece.0000000000000000.tmp");
  EXPECT_THAT(left[1], testing::MatchesRegex("piece\\. *[0-9]+\\.tmp"));

  EXPECT_EQ(session.Info("piece"), "not found");
  EXPECT_THAT(session.Restore("piece", kBlockSize),
              testing::StartsWith("sbtrestore: 7502 "));
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize),
            "sbtclose2: 7503 sbtclose2: file piece already exists");
  EXPECT_EQ(session.Remove("piece"), "");
  EXPECT_EQ(ViewEntries(), std::vector<std::string>{left[1]});
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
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
  ScopedStorageResendDelay short_resend_delay(5);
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
  ScopedStorageResendDelay short_resend_delay(5);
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
       "[kTimeout]: Timeout while communicating with the server."},
      {"the caller's wait", "sbt_num_rpc_retries=0", 200,
       "No answer from the storage service within 200 ms (the call may be "
       "sent 1 times)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<ScopedStorageCallWait> cut;
    if (row.call_wait_msecs > 0) {
      cut = std::make_unique<ScopedStorageCallWait>(row.call_wait_msecs);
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
          "sbtinfo2: Error in looking for files, error: ",
          "Error in removing files, error: "}) {
      EXPECT_TRUE(LineHolds(traced, failure, row.reason)) << failure;
    }
  }
  EXPECT_GE(silent.connections(), 1);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
