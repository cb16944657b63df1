// The state checks of the session calls on a context made ready by hand,
// whole sessions started at once in several threads of this process
// through the exported entry points, against loopback storage services,
// the sessions of children forked while threads run sessions, and sessions
// whose certificate file does not fit the service's TLS.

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
#include <cstring>
#include <ctime>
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
#include "open_util/net/refragmenting_relay_for_test.h"
#include "open_util/net/refusing_port_for_test.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/net/unanswering_port_for_test.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/certificate_file_for_test.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/port_protocol_refusal.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/sbt_lib.h"
#include "plugins/sbt/sbtinit_output_for_test.h"
#include "plugins/sbt/session_env.h"
#include "plugins/sbt/session_error.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/sunrpc_stub.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"
#include "testing/loopback_storage/test_certificates.h"
#include "util/net/grpclib/grpc_process.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class OpenFile : public FileHandle {};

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
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(2));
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

// A limit on the budgets a host hands one session holds for that session
// alone: its start fails with the cause, while another session of the
// process starts and backs a piece up.
TEST_F(ConcurrentSessionsTest, ALimitHoldsForTheSessionItWasHandedToAlone) {
  HostSession limited(table_, ctx_size_);
  HostSession other(table_, ctx_size_);
  {
    thread::ScopedRefusalLimit limit(limited.budgets().thread_starts, 0);
    EXPECT_EQ(limited.Start(*a_, dir_.Path("limited.log")),
              "sbtinit2: 7501 sbt_init2: creating data view accessor error: "
              "[kUnknownError]: unable to start a thread: Resource "
              "temporarily unavailable");
    EXPECT_TRUE(limited.End());
    ASSERT_EQ(other.Start(*b_, dir_.Path("other.log")), "");
    ASSERT_EQ(other.Backup("piece", kBlockSize, 0), "");
    EXPECT_EQ(other.WriteAndClose(std::string(kBlockSize, 'x'), kBlockSize),
              "");
    EXPECT_EQ(limit.refused(), 1);
  }
  EXPECT_TRUE(PieceOn(*b_, "piece"));
}

// sbtinit2 hands the environment in its input list to what the session
// makes: the timings and budgets to its data view's accessor, the re-send
// pause and budgets to its coordinator connector's settings. Without the
// item, the session takes the system's timings and no budgets.
TEST_F(ConcurrentSessionsTest, SessionTakesTheEnvironmentItIsHanded) {
  SessionEnv env;
  env.timings.resend_pause_msecs = 7;
  env.timings.claim_life_usecs = 11;
  env.timings.temp_file_touch_interval_msecs = 13;
  env.budgets = thread::RefusalBudgets::Made();
  for (const bool handed : {true, false}) {
    SCOPED_TRACE(handed);
    std::vector<uint64_t> buffer(ctx_size_ / 8 + 1, 0);
    std::string parms = "vips=127.0.0.1,mount_path=" + a_->MountPath("view") +
                        ",sbt_server_port=" + std::to_string(a_->port());
    sbtinit2_input input[] = {{SBT_INIT2IN_PARMS, &parms[0]},
                              {kSbtInit2InSessionEnv, &env},
                              {SBT_LIST_END, nullptr}};
    if (!handed) input[1] = input[2];
    sbtinit2_output* output = nullptr;
    ASSERT_EQ(table_->sbt_mms_fptr_sbtinit2(buffer.data(), 0, input, &output),
              0);
    const SbtCtx* const ctx = static_cast<const SbtCtx*>(
        static_cast<const void*>(buffer.data()));
    const SessionEnv expected = handed ? env : SessionEnv();
    ASSERT_NE(ctx->data_view_accessor, nullptr);
    const StorageOptions& options = ctx->data_view_accessor->options();
    EXPECT_EQ(options.resend_pause_msecs,
              expected.timings.resend_pause_msecs);
    EXPECT_EQ(options.claim_life_usecs, expected.timings.claim_life_usecs);
    EXPECT_EQ(options.temp_file_touch_interval_msecs,
              expected.timings.temp_file_touch_interval_msecs);
    EXPECT_EQ(ctx->settings.connection.budgets.thread_starts,
              expected.budgets.thread_starts);
    EXPECT_EQ(ctx->settings.connection.budgets.descriptor_watches,
              expected.budgets.descriptor_watches);
    EXPECT_EQ(ctx->settings.quorvel.resend_delay_msecs,
              expected.timings.resend_pause_msecs);
    EXPECT_EQ(ctx->settings.quorvel.budgets.thread_starts,
              expected.budgets.thread_starts);
    EXPECT_EQ(table_->sbt_mms_fptr_sbtend(buffer.data(), 0), 0);
  }
}

// ---------------------------------------------------------------------------
// Children forked while threads of the host run sessions.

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

  EXPECT_EQ(WaitForChildren(children), std::vector<std::string>(kChildren, "exited 0"));
  EXPECT_EQ(failures, std::vector<std::string>(kThreads, ""));
}

// ---------------------------------------------------------------------------
// Sessions whose certificate file does not fit the service's TLS: a
// handshake refused for a certificate is a mistake of the set-up that no
// re-send cures, so the first call fails at once, and the host's text names
// the cause and the field of the file to fix. A service that cannot be
// reached is still sent to again.

class TlsSetUpTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("SBT_CONFIG", "/nonexistent/sbt_config.cfg", 1);
    std::string why;
    ASSERT_TRUE(loopback_storage::TestCertificates::Make(kServerName, &certs_,
                                                         &why))
        << why;
    ASSERT_TRUE(loopback_storage::TestCertificates::Make(kServerName, &other_,
                                                         &why))
        << why;
    ASSERT_TRUE(loopback_storage::TestCertificates::MakeExpired(
        kServerName, &expired_, &why))
        << why;
    using Validity = loopback_storage::TestCertificates::Validity;
    ASSERT_TRUE(loopback_storage::TestCertificates::MakeWithValidity(
        kServerName, Validity::kNow, Validity::kNotYetValid, &not_yet_valid_,
        &why))
        << why;
    ASSERT_TRUE(loopback_storage::TestCertificates::MakeWithValidity(
        kServerName, Validity::kExpired, Validity::kNow, &expired_authority_,
        &why))
        << why;
    ASSERT_TRUE(loopback_storage::TestCertificates::MakeWithValidity(
        kServerName, Validity::kNotYetValid, Validity::kNow, &future_authority_,
        &why))
        << why;
    ASSERT_TRUE(loopback_storage::TestCertificates::MakeWithValidity(
        kServerName, Validity::kUnreadable, Validity::kNow,
        &unreadable_authority_, &why))
        << why;
    const SbtinitOutputForTest output = RunSbtinit(&sbtinit);
    table_ = output.table;
    ctx_size_ = output.ctx_size;
    ASSERT_NE(table_, nullptr);
  }

  // A service on the view "view" with the certificate and key of `served`;
  // with `client_ca`, it takes only clients whose certificate that signed.
  static std::unique_ptr<loopback_storage::LoopbackStorageServer> StartTls(
      const loopback_storage::TestCertificates& served,
      const std::string& client_ca) {
    loopback_storage::ServerOptions options;
    options.views = {"view"};
    options.tls.cert_chain = served.server_cert;
    options.tls.private_key = served.server_key;
    options.tls.client_ca = client_ca;
    plugins::Error error;
    auto server =
        loopback_storage::LoopbackStorageServer::Start(options, &error);
    EXPECT_NE(server, nullptr) << error.ToString();
    return server;
  }

  static constexpr char kServerName[] = "Talvenor Inc Server";
  static constexpr size_t kBlockSize = 64 * 1024;
  TempDirForTest dir_;
  loopback_storage::TestCertificates certs_;
  loopback_storage::TestCertificates other_;
  loopback_storage::TestCertificates expired_;
  // Sets whose server and client certificates are not valid yet, and whose
  // authority's certificate has expired or is not valid yet.
  loopback_storage::TestCertificates not_yet_valid_;
  loopback_storage::TestCertificates expired_authority_;
  loopback_storage::TestCertificates future_authority_;
  // A set whose authority's notAfter cannot be read (month 13).
  loopback_storage::TestCertificates unreadable_authority_;
  sbt_mms_fptr* table_ = nullptr;
  unsigned long ctx_size_ = 0;
};

// How many lines of `text` hold `what`.
int LinesHolding(const std::string& text, const std::string& what) {
  std::stringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) != std::string::npos) ++count;
  }
  return count;
}

// sbtbackup on a service whose TLS the certificate file does not fit, or
// on a port that speaks no TLS. Refused handshakes: the session may re-send
// 1000 times, an hour apart, and its wait is cut to two minutes; the first
// attempt ends within its 60 s deadline, so only a call that is not re-sent
// gives the refusal's text (a re-sent one would end at the cut wait with
// another), and the trace shows no re-send. The service sees no call. An
// unreachable service: the call is re-sent as often as the session allows,
// and the host reads the cause gRPC gives, without its words around it,
// and the address that failed.
TEST_F(TlsSetUpTest, RefusedHandshakeFailsTheFirstCallWithItsCause) {
  ScopedStorageTimings call_wait(TimingsWithCallWaitCap(120 * 1000));
  const std::string refused =
      "sbtbackup: 7501 sbtbackup: TLS handshake refused: ";
  // A service without TLS.
  const loopback_storage::TestCertificates plain;
  struct Row {
    const char* what;
    // null: unreachable; &plain: no TLS.
    const loopback_storage::TestCertificates* served;
    std::string client_ca;     // the service's, for client certificates
    std::string cluster_cert;  // the certificate file's
    std::string server_name;   // the file's grpc_server_common_name
    testing::Matcher<std::string> host_text;  // sbtbackup's failure
    std::string traced;  // gRPC's own text, in the trace
    int resends;
    // The file's client certificate and key; null: none.
    const loopback_storage::TestCertificates* client = nullptr;
  };
  // gRPC's text is the same for each fault of the service's certificate;
  // the library's own check of it tells them apart, with the date.
  const Row rows[] = {
      {"a certificate another authority signed", &certs_, "", other_.ca_cert,
       kServerName,
       testing::Eq(refused +
                   "the service's certificate is not signed by cluster_cert "
                   "(unable to get local issuer certificate)"),
       "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL "
       "routines::certificate verify failed",
       0},
      {"an expired certificate", &expired_, "", expired_.ca_cert, kServerName,
       testing::Eq(refused + "the service's certificate expired on " +
                   UtcDateText(expired_.leaf_not_after) +
                   " (certificate has expired)"),
       "certificate verify failed", 0},
      {"an expired certificate of a service that asks for client "
       "certificates",
       &expired_, expired_.ca_cert, expired_.ca_cert, kServerName,
       testing::Eq(refused + "the service's certificate expired on " +
                   UtcDateText(expired_.leaf_not_after) +
                   " (certificate has expired)"),
       "certificate verify failed", 0, &certs_},
      {"a certificate not valid yet", &not_yet_valid_, "",
       not_yet_valid_.ca_cert, kServerName,
       testing::Eq(refused + "the service's certificate is not valid before " +
                   UtcDateText(not_yet_valid_.leaf_not_before) +
                   " (certificate is not yet valid)"),
       "certificate verify failed", 0},
      {"a certificate for another name", &certs_, "", certs_.ca_cert,
       "Some Other Server",
       testing::Eq(refused +
                   "the service's certificate is not for the name in "
                   "grpc_server_common_name (peer name not in certificate)"),
       "Peer name Some Other Server is not in peer certificate", 0},
      {"no client certificate for a mutual TLS service", &certs_,
       certs_.ca_cert, certs_.ca_cert, kServerName,
       testing::Eq(refused +
                   "closed by the service, which may ask for a client "
                   "certificate: give self_cert and "
                   "self_cert_priv_key_encrypted"),
       "Socket closed", 0},
      {"the port of a service without TLS", &plain, "", certs_.ca_cert,
       kServerName,
       testing::Eq(refused +
                   "the port does not speak TLS: sbt_secure_server_port must "
                   "be the service's TLS port (wrong version number)"),
       "SSL routines::wrong version number", 0},
      {"a service that cannot be reached", nullptr, "", certs_.ca_cert,
       kServerName,
       testing::StartsWith("sbtbackup: 7501 sbtbackup: Error in "
                           "LookupFileHandle: [kRetry]: [14]:Connection "
                           "refused (server 127.0.0.1:"),
       "Connection refused", 2},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = std::to_string(++number);
    ScopedStorageTimings resend_delay(
        TimingsWithResendPause(row.resends > 0 ? 5 : 3600 * 1000));
    std::unique_ptr<loopback_storage::LoopbackStorageServer> server;
    if (row.served == &plain) {
      loopback_storage::ServerOptions options;
      options.views = {"view"};
      plugins::Error error;
      server = loopback_storage::LoopbackStorageServer::Start(options, &error);
      ASSERT_NE(server, nullptr) << error.ToString();
    } else if (row.served != nullptr) {
      server = StartTls(*row.served, row.client_ca);
      ASSERT_NE(server, nullptr);
    }
    const int port = server ? server->port() : net::RefusingPort();
    const std::string file = dir_.WriteFile(
        "sbt_" + id + ".cert",
        row.client == nullptr
            ? CertificateFileText(row.cluster_cert, row.server_name)
            : MutualCertificateFileText(
                  row.cluster_cert, row.client->client_cert,
                  row.client->client_key, row.server_name));
    const std::string trace = dir_.Path("trace_" + id);
    const std::string retries =
        row.resends > 0 ? std::to_string(row.resends) : "1000";
    const std::string parms =
        "vips=127.0.0.1,mount_path=127.0.0.1:/view,sbt_secure_server_port=" +
        std::to_string(port) + ",sbt_certificate_file=" + file +
        ",sbt_num_rpc_retries=" + retries;
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(parms, trace), "");
    EXPECT_THAT(session.Backup("piece", kBlockSize, 0), row.host_text);
    EXPECT_TRUE(session.End());
    const std::string traced = Contents(trace);
    EXPECT_THAT(traced, testing::HasSubstr(row.traced));
    EXPECT_EQ(LinesHolding(traced, "Retry lookupFileHandle"), row.resends)
        << traced;
    if (server != nullptr) {
      EXPECT_THAT(server->Calls(), testing::IsEmpty());
    }
  }
}

// A certificate of the file that is not valid now (expired, or not valid
// yet) would fail every handshake; a client certificate the service
// refuses would only show as connections it closes, sent again for about
// a minute. Refused at the session's start as the file's other faults are,
// over either transport setting (a cluster certificate means TLS): the
// host's text names the field and the date, and the service sees no call.
TEST_F(TlsSetUpTest, CertificateOutsideItsValidityFailsTheSessionStart) {
  const std::unique_ptr<loopback_storage::LoopbackStorageServer> server =
      StartTls(certs_, certs_.ca_cert);
  ASSERT_NE(server, nullptr);
  const struct {
    const char* what;
    std::string file;
    std::string refusal;
  } rows[] = {
      {"an expired client certificate",
       MutualCertificateFileText(certs_.ca_cert, expired_.client_cert,
                                 expired_.client_key, kServerName),
       "The client certificate (self_cert) expired on " +
           UtcDateText(expired_.leaf_not_after) + "."},
      {"a client certificate not valid yet",
       MutualCertificateFileText(certs_.ca_cert, not_yet_valid_.client_cert,
                                 not_yet_valid_.client_key, kServerName),
       "The client certificate (self_cert) is not valid before " +
           UtcDateText(not_yet_valid_.leaf_not_before) + "."},
      {"an expired cluster certificate",
       CertificateFileText(expired_authority_.ca_cert, kServerName),
       "The cluster certificate (cluster_cert) expired on " +
           UtcDateText(expired_authority_.ca_not_after) + "."},
      {"a cluster certificate not valid yet, with a client certificate",
       MutualCertificateFileText(future_authority_.ca_cert, certs_.client_cert,
                                 certs_.client_key, kServerName),
       "The cluster certificate (cluster_cert) is not valid before " +
           UtcDateText(future_authority_.ca_not_before) + "."},
      // The handshake would blame the service's certificate.
      {"a cluster certificate whose notAfter cannot be read",
       CertificateFileText(unreadable_authority_.ca_cert, kServerName),
       "The cluster certificate (cluster_cert) has a notAfter date that "
       "cannot be read."},
      {"authorities that are none of them valid now",
       CertificateFileText(
           expired_authority_.ca_cert + future_authority_.ca_cert, kServerName),
       "The cluster certificate (cluster_cert) is not valid before " +
           UtcDateText(future_authority_.ca_not_before) + "."},
  };
  int number = 0;
  for (const auto& row : rows) {
    for (const char* transport : {"sbt_use_grpc=true", "sbt_use_grpc=false"}) {
      SCOPED_TRACE(std::string(row.what) + ", " + transport);
      const std::string id = std::to_string(++number);
      const std::string file = dir_.WriteFile("sbt_" + id + ".cert", row.file);
      const std::string trace = dir_.Path("trace_" + id);
      HostSession session(table_, ctx_size_);
      const std::string failure =
          "sbt_init2: creating data view accessor error: [kInvalid]: " +
          row.refusal;
      EXPECT_EQ(session.StartWith("vips=127.0.0.1,mount_path=127.0.0.1:/view,"
                                  "sbt_secure_server_port=" +
                                      std::to_string(server->port()) +
                                      ",sbt_certificate_file=" + file + "," +
                                      transport,
                                  trace),
                "sbtinit2: 7501 " + failure);
      EXPECT_THAT(Contents(trace), testing::HasSubstr(failure));
    }
  }
  EXPECT_THAT(server->Calls(), testing::IsEmpty());
}

// The trace line that starts TLS, at the session's start, tells when the
// cluster's and the client's certificates expire, so that a reader of the
// trace sees an expiry coming. A DBA who rotates the authority keeps the
// expired old one in cluster_cert beside the new one for a while, in
// either order: TLS takes the one valid now, and so does the session's
// start; the line names the expired authority, which the README's "What to
// watch" finds. A backup goes through in each case.
TEST_F(TlsSetUpTest, TraceTellsWhenEachCertificateExpires) {
  const std::unique_ptr<loopback_storage::LoopbackStorageServer> server =
      StartTls(certs_, "");
  ASSERT_NE(server, nullptr);
  const std::string old_expiry = "cluster_cert expires " +
                                 UtcDateText(expired_authority_.ca_not_after) +
                                 " (expired)";
  const std::string new_expiry =
      "cluster_cert expires " + UtcDateText(certs_.ca_not_after);
  const struct {
    const char* what;
    std::string file;
    std::string traced;
  } rows[] = {
      {"mutual TLS",
       MutualCertificateFileText(certs_.ca_cert, certs_.client_cert,
                                 certs_.client_key, kServerName),
       ": " + new_expiry + ", self_cert expires " +
           UtcDateText(certs_.leaf_not_after)},
      {"TLS that authenticates the service",
       CertificateFileText(certs_.ca_cert, kServerName), ": " + new_expiry},
      {"the expired authority first",
       CertificateFileText(expired_authority_.ca_cert + certs_.ca_cert,
                           kServerName),
       ": " + old_expiry + ", " + new_expiry},
      {"the expired authority last",
       CertificateFileText(certs_.ca_cert + expired_authority_.ca_cert,
                           kServerName),
       ": " + new_expiry + ", " + old_expiry},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = std::to_string(++number);
    const std::string file = dir_.WriteFile("sbt_" + id + ".cert", row.file);
    const std::string trace = dir_.Path("trace_" + id);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(
        session.StartWith(
            "vips=127.0.0.1,mount_path=" + server->MountPath("view") +
                ",sbt_secure_server_port=" + std::to_string(server->port()) +
                ",sbt_certificate_file=" + file,
            trace),
        "");
    EXPECT_EQ(session.Backup("piece" + id, kBlockSize, 0), "");
    EXPECT_EQ(session.WriteAndClose(PseudoRandomBytes(kBlockSize, number),
                                    kBlockSize),
              "");
    EXPECT_TRUE(session.End());
    EXPECT_THAT(Contents(trace),
                testing::HasSubstr("Enable secureGRPC with certificate file " +
                                   file + row.traced + "\n"));
  }
}

// A client certificate that expires during the session: the connection
// made while it was valid serves on, and once the service has restarted,
// the handshake of the new one is refused. That fails at once, naming the
// certificate and its date as the session's start would, instead of being
// sent again as a network fault: the trace shows no re-send. The
// certificate lives a few seconds, twice as long on each try whose session
// could not connect before it expired.
TEST_F(TlsSetUpTest, ClientCertificateExpiringMidSessionFailsNamingIt) {
  ScopedStorageTimings call_wait(TimingsWithCallWaitCap(120 * 1000));
  ScopedStorageTimings resend_delay(TimingsWithResendPause(5));
  const std::string data = PseudoRandomBytes(4 * kBlockSize, 11);
  for (int life_secs = 4; life_secs <= 32; life_secs *= 2) {
    SCOPED_TRACE(life_secs);
    const std::string id = std::to_string(life_secs);
    loopback_storage::TestCertificates certs;
    std::string why;
    ASSERT_TRUE(loopback_storage::TestCertificates::MakeWithClientExpiry(
        kServerName, time(nullptr) + life_secs, &certs, &why))
        << why;
    const std::string root = dir_.Path("root_" + id);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    loopback_storage::ServerOptions options;
    options.root_dir = root;
    options.views = {"view"};
    options.tls.cert_chain = certs.server_cert;
    options.tls.private_key = certs.server_key;
    options.tls.client_ca = certs.ca_cert;
    plugins::Error error;
    auto server =
        loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server, nullptr) << error.ToString();
    options.port = server->port();
    const std::string file = dir_.WriteFile(
        "sbt_" + id + ".cert",
        MutualCertificateFileText(certs.ca_cert, certs.client_cert,
                                  certs.client_key, kServerName));
    const std::string trace = dir_.Path("trace_" + id);
    HostSession session(table_, ctx_size_);
    if (session.StartWith("vips=127.0.0.1,mount_path=127.0.0.1:/view,"
                          "sbt_secure_server_port=" +
                              std::to_string(server->port()) +
                              ",sbt_certificate_file=" + file +
                              ",sbt_num_rpc_retries=2",
                          trace) != "" ||
        session.Backup("piece", kBlockSize, 0) != "" ||
        session.Write(data.substr(0, kBlockSize), kBlockSize) != "") {
      continue;  // Connected too late: expired already.
    }
    // Expired, by the second the service's check counts in; then the
    // service goes and comes back, and the next call connects anew.
    while (time(nullptr) <= certs.client_not_after) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.reset();
    server = loopback_storage::LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server, nullptr) << error.ToString();
    const std::string refusal =
        "TLS handshake refused: the client certificate (self_cert) expired "
        "on " +
        UtcDateText(certs.client_not_after);
    const std::string failed =
        session.WriteAndClose(data.substr(kBlockSize), kBlockSize);
    EXPECT_TRUE(session.End());
    const std::string traced = Contents(trace);
    // At a write, or at the close that waits for the writes.
    EXPECT_THAT(failed, testing::AnyOf("sbtwrite2: 7501 sbtwrite2: " + refusal,
                                       "sbtclose2: 7501 sbtclose2: " + refusal))
        << traced;
    EXPECT_THAT(traced, testing::HasSubstr(refusal + "; [14]:"));
    EXPECT_THAT(traced,
                testing::HasSubstr("(server 127.0.0.1:" +
                                   std::to_string(server->port()) + ")"));
    EXPECT_EQ(LinesHolding(traced, "Retry"), 0) << traced;
    EXPECT_THAT(traced,
                testing::HasSubstr("self_cert expires " +
                                   UtcDateText(certs.client_not_after)));
    return;
  }
  FAIL() << "no session connected before its client certificate expired";
}

// ---------------------------------------------------------------------------
// Sessions whose port setting names the service's port of another
// protocol: a mistake of the set-up that the port's own bytes tell (an
// HTTP/2 server's settings where a SunRPC reply was awaited; an answer to
// SunRPC, or to a TLS hello, from a port that closed the session's
// connection), which no re-send cures. The first call fails at once, and the
// host's text names the setting to fix. A port where nothing listens tells
// nothing: calls to it are sent again, and the host's text names the address
// and port that refused them.

class PortSetUpTest : public PieceNameTest {};

// The session may re-send 1000 times, an hour apart, and its wait is cut
// to two minutes: only a call that is not re-sent gives the refusal's text
// (a re-sent one would end at the cut wait with another), and the trace
// shows no re-send. The service sees no call.
TEST_F(PortSetUpTest, WrongPortFailsTheFirstCallWithTheSettingToFix) {
  ScopedStorageTimings call_wait(TimingsWithCallWaitCap(120 * 1000));
  ScopedStorageTimings resend_delay(TimingsWithResendPause(3600 * 1000));
  loopback_storage::ServerOptions tls_options;
  tls_options.views = {"view"};
  loopback_storage::TestCertificates certs;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> tls_server;
  std::string why;
  ASSERT_TRUE(loopback_storage::StartTlsService(
      "Talvenor Inc Server", tls_options, &certs, &tls_server, &why))
      << why;
  const std::string file = dir_.WriteFile(
      "sbt.cert", CertificateFileText(certs.ca_cert, "Talvenor Inc Server"));
  const std::string grpc_port = std::to_string(server_->port());
  const std::string sunrpc_port = std::to_string(server_->sunrpc_port());
  const std::string tls_port = std::to_string(tls_server->port());
  const struct {
    const char* what;
    std::string settings;
    PortProtocolRefusal refusal;
    // The transport's own text, in the trace: the port's bytes over
    // SunRPC; gRPC's failed connection (its reason the close, or a reset
    // when more of gRPC's opening came after the service read it).
    std::string traced;
    std::string port;  // named by the trace's text
  } rows[] = {
      {"SunRPC on the gRPC port",
       "sbt_use_grpc=false,sbt_sunrpc_server_port=" + grpc_port,
       PortProtocolRefusal::kSunRpcPortSpeaksHttp2,
       "[kTransportError]: The server's port speaks HTTP/2, not SunRPC.",
       grpc_port},
      {"gRPC on the SunRPC port", "sbt_server_port=" + sunrpc_port,
       PortProtocolRefusal::kGRpcPortSpeaksSunRpc,
       "[14]:failed to connect to all addresses", sunrpc_port},
      {"TLS on the SunRPC port",
       "sbt_secure_server_port=" + sunrpc_port +
           ",sbt_certificate_file=" + file,
       PortProtocolRefusal::kTlsPortSpeaksSunRpc,
       "[14]:failed to connect to all addresses", sunrpc_port},
      // A TLS port closes on the bytes of either without a word; it
      // answers the session's TLS hello.
      {"SunRPC on the TLS port",
       "sbt_use_grpc=false,sbt_sunrpc_server_port=" + tls_port,
       PortProtocolRefusal::kSunRpcPortSpeaksTls,
       "[kTransportError]: The server's port speaks TLS, not SunRPC.",
       tls_port},
      {"gRPC on the TLS port", "sbt_server_port=" + tls_port,
       PortProtocolRefusal::kGRpcPortSpeaksTls,
       "[14]:failed to connect to all addresses", tls_port},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string trace = dir_.Path("trace_" + std::to_string(++number));
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(
                  "vips=127.0.0.1,mount_path=" + server_->MountPath("view") +
                      ",sbt_num_rpc_retries=1000," + row.settings,
                  trace),
              "");
    EXPECT_EQ(
        session.Backup("piece", kBlockSize, 0),
        "sbtbackup: 7501 sbtbackup: " + PortProtocolRefusalText(row.refusal));
    EXPECT_TRUE(session.End());
    const std::string traced = Contents(trace);
    EXPECT_THAT(traced,
                testing::HasSubstr(PortProtocolRefusalText(row.refusal) + "; " +
                                   row.traced));
    EXPECT_THAT(traced,
                testing::HasSubstr("(server 127.0.0.1:" + row.port + ")"));
    EXPECT_EQ(LinesHolding(traced, "Retry lookupFileHandle"), 0) << traced;
  }
  EXPECT_THAT(server_->Calls(), testing::IsEmpty());
  EXPECT_THAT(tls_server->Calls(), testing::IsEmpty());
}

// The right SunRPC port, whose replies come in fragments of 4 bytes: a
// reply's first nine bytes then read as an HTTP/2 server's settings header
// when it answers a call of xid 0, and the port is still no wrong port: a
// session backs a piece up and restores it.
TEST_F(PortSetUpTest, SunRpcRepliesInSmallFragmentsServeTheSession) {
  net::RefragmentingRelay relay(static_cast<uint16_t>(server_->sunrpc_port()),
                                4);
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith(
                "vips=127.0.0.1,mount_path=" + server_->MountPath("view") +
                    ",sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                    std::to_string(relay.port()),
                dir_.Path("trace")),
            "");
  const std::string data = PseudoRandomBytes(kBlockSize, 7);
  ASSERT_EQ(session.Backup("piece", kBlockSize, 0), "");
  ASSERT_EQ(session.WriteAndClose(data, kBlockSize), "");
  ASSERT_EQ(session.Restore("piece", kBlockSize), "");
  std::string read;
  EXPECT_EQ(session.ReadAndClose(kBlockSize, &read), "");
  EXPECT_EQ(read, data);
  EXPECT_TRUE(session.End());
}

class RefusedPortTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, RefusedPortTest, testing::Bool(),
                         TransportName);

// A port where nothing listens, behind the longest piece name, which fills
// the host's text: the call is sent again as the session allows, and
// the host's text, within its 160 bytes, ends with the refusal and the
// address and port that refused.
TEST_P(RefusedPortTest, HostTextNamesTheAddressThatRefused) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  const std::string port = std::to_string(net::RefusingPort());
  const std::string server = "(server 127.0.0.1:" + port + ")";
  const std::string settings =
      GetParam() ? "sbt_use_grpc=false,sbt_sunrpc_server_port=" + port
                 : "sbt_server_port=" + port;
  const std::string trace = dir_.Path("trace");
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith("vips=127.0.0.1,mount_path=127.0.0.1:/view,"
                              "sbt_num_rpc_retries=1," +
                                  settings,
                              trace),
            "");
  const std::string failed =
      session.Backup(std::string(kMaxFinishedNameBytes, 'p'), kBlockSize, 0);
  const std::string code = "sbtbackup: 7501 ";
  ASSERT_EQ(failed.rfind(code, 0), 0u) << failed;
  const std::string host_text = failed.substr(code.size());
  // SunRPC's text fits as it is; gRPC's is shortened, its words around the
  // cause left to the trace, which the line feed at its end tells.
  const std::string expected =
      GetParam() ? "[kTransportError]: Connection error while communicating "
                   "with the server. " +
                       server
                 : "[14]:Connection refused " + server + "\n";
  EXPECT_EQ(host_text,
            "sbtbackup: Error in LookupFileHandle: [kRetry]: " + expected);
  EXPECT_LE(host_text.size(), kErrorLen);
  EXPECT_EQ(LinesHolding(Contents(trace), "Retry lookupFileHandle"), 1);
}

class ResettingPortTest : public PieceNameTest {};

// A SunRPC port that accepts each connection and resets it (a crashing
// service, a balancer without a live backend): each send of the session's
// first call fails at once with the reset, though it would wait ten minutes
// for an answer, and is sent again as the session's re-sends allow; the
// host's text then names the reset and the address. The caller's wait is
// cut to a minute: a send that waited for its answer would end it, with
// another text.
TEST_F(ResettingPortTest, SunRpcSendsFailAtOnceNamingTheReset) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  ScopedStorageTimings call_wait(TimingsWithCallWaitCap(60 * 1000));
  net::SilentPeer resetting(net::SilentPeer::kResetAtOnce);
  const std::string port = std::to_string(resetting.port());
  const std::string trace = dir_.Path("trace");
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.StartWith("vips=127.0.0.1,mount_path=127.0.0.1:/view,"
                              "sbt_num_rpc_retries=2,"
                              "sbt_grpc_client_timeout_msecs=600000,"
                              "sbt_use_grpc=false,sbt_sunrpc_server_port=" +
                                  port,
                              trace),
            "");
  EXPECT_EQ(session.Backup("piece", kBlockSize, 0),
            "sbtbackup: 7501 sbtbackup: Error in LookupFileHandle: [kRetry]: "
            "[kTransportError]: Connection reset by the server. (server "
            "127.0.0.1:" +
                port + ")");
  EXPECT_TRUE(session.End());
  EXPECT_EQ(LinesHolding(Contents(trace), "Retry lookupFileHandle"), 2);
  // One connection per send, and the port's probe's.
  EXPECT_GE(resetting.connections(), 3);
}

class DeadAddressTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, DeadAddressTest, testing::Bool(),
                         TransportName);

// One dead address among the addresses of `vips` (127.0.0.2, where
// nothing listens on the service's port): each session picks one address
// at random and keeps it, with no failover to another, so the sessions
// that pick the dead one fail at their first call that needs the service,
// naming that address, and the others back up as usual. Sessions run
// until both kinds have been seen (the chance that 64 sessions pick one
// address only is 2^-63).
TEST_P(DeadAddressTest, SessionsThatPickItFailNamingIt) {
  const bool sunrpc = GetParam();
  const std::string port =
      std::to_string(sunrpc ? server_->sunrpc_port() : server_->port());
  const std::string parms = TransportParms(
      "vips=127.0.0.1:127.0.0.2,mount_path=" + server_->MountPath("view") +
      ",sbt_server_port=" + std::to_string(server_->port()) +
      ",sbt_num_rpc_retries=0");
  int failed = 0;
  int succeeded = 0;
  for (int i = 0; i < 64 && (failed == 0 || succeeded == 0); ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    const std::string trace = dir_.Path("trace_" + std::to_string(i));
    const std::string piece = "piece" + std::to_string(i);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(parms, trace), "");
    const std::string backup = session.Backup(piece, kBlockSize, 0);
    const std::string traced = Contents(trace);
    if (traced.find(" Connecting to vip: 127.0.0.2\n") != std::string::npos) {
      ++failed;
      EXPECT_THAT(backup,
                  testing::StartsWith("sbtbackup: 7501 sbtbackup: Error in "
                                      "LookupFileHandle: [kRetry]: "));
      EXPECT_THAT(backup,
                  testing::HasSubstr("(server 127.0.0.2:" + port + ")"));
    } else {
      ++succeeded;
      EXPECT_THAT(traced,
                  testing::HasSubstr(" Connecting to vip: 127.0.0.1\n"));
      EXPECT_EQ(backup, "");
      EXPECT_EQ(session.WriteAndClose(PseudoRandomBytes(kBlockSize, i),
                                      kBlockSize),
                "");
    }
    EXPECT_TRUE(session.End());
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, 0);
  EXPECT_EQ(static_cast<int>(ViewEntries().size()), succeeded);
}

class UnansweredCallTest : public TransportTest {};

INSTANTIATE_TEST_SUITE_P(Transports, UnansweredCallTest, testing::Bool(),
                         TransportName);

// A call that gets no answer, whether the address drops the connection
// attempt, the service holds the call past its deadline, or the session's
// own wait for it runs out: the host's text gives the cause and names the
// address and port it was sent to, and so does the trace.
TEST_P(UnansweredCallTest, HostTextNamesTheCauseAndTheAddress) {
  ScopedStorageTimings short_resend_delay(TimingsWithResendPause(5));
  StorageOptions timings = StorageOptionsInForce();
  timings.grpc_connect_timeout_msecs = 300;
  ScopedStorageTimings short_connect(timings);
  net::UnansweringPort unanswering;
  const bool sunrpc = GetParam();
  const std::string service_port =
      std::to_string(sunrpc ? server_->sunrpc_port() : server_->port());
  const std::string dropping_port = std::to_string(unanswering.port());
  const std::string timed_out =
      "[kRetry]: [kTimeout]: Timeout while communicating with the server. ";
  const struct {
    const char* what;
    std::string port;
    std::string settings;
    int64_t call_wait_msecs;  // the session's wait, cut to this (0: not cut)
    std::string cause;
  } rows[] = {
      {"an address that drops connection attempts", dropping_port,
       sunrpc ? "sbt_grpc_client_timeout_msecs=300,sbt_num_rpc_retries=1"
              : "sbt_num_rpc_retries=1",
       0,
       sunrpc ? "Error in LookupFileHandle: " + timed_out
              : "Error in LookupFileHandle: [kRetry]: No answer to the "
                "connection attempt; [14]:tcp handshaker shutdown "},
      {"a service that holds the call", service_port,
       "sbt_grpc_client_timeout_msecs=300,sbt_num_rpc_retries=0", 0,
       "Error in LookupFileHandle: " +
           (sunrpc ? timed_out : "[kRetry]: [4]:Deadline Exceeded ")},
      {"the session's wait", service_port, "sbt_num_rpc_retries=0", 300,
       "No answer from the storage service within 300 ms (the call may be "
       "sent once) "},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<ScopedStorageTimings> cut;
    if (row.call_wait_msecs > 0) {
      cut = std::make_unique<ScopedStorageTimings>(
          TimingsWithCallWaitCap(row.call_wait_msecs));
    }
    // Every lookup from here on, whatever number the calls held before
    // were given.
    loopback_storage::FaultRule hold;
    hold.set_method("LookupFileHandle");
    hold.set_call(
        static_cast<int64_t>(server_->CallsOf("LookupFileHandle").size()) + 1);
    hold.set_times(1 << 20);
    hold.set_hold(true);
    server_->AddFault(hold);
    const std::string trace = dir_.Path("trace_" + std::to_string(++number));
    const std::string port_setting =
        sunrpc ? "sbt_use_grpc=false,sbt_sunrpc_server_port=" + row.port
               : "sbt_server_port=" + row.port;
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.StartWith(
                  "vips=127.0.0.1,mount_path=" + server_->MountPath("view") +
                      "," + row.settings + "," + port_setting,
                  trace),
              "");
    const std::string server = "(server 127.0.0.1:" + row.port + ")";
    const std::string failed = session.Backup("piece", kBlockSize, 0);
    EXPECT_THAT(failed, testing::StartsWith("sbtbackup: 7501 sbtbackup: " +
                                            row.cause + server));
    EXPECT_LE(failed.size(), std::strlen("sbtbackup: 7501 ") + kErrorLen);
    EXPECT_TRUE(session.End());
    EXPECT_THAT(Contents(trace), testing::HasSubstr(server));
    server_->ReleaseHeld();
    server_->faults()->ClearRules();
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
