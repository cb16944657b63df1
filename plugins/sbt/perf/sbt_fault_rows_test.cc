// Faults of single storage calls, met by whole channels (SbtPerfTest) in
// this process against the loopback storage service: each storage call the
// channel makes fails once in one of the ways an answer goes wrong, and the
// channel still backs up, restores byte-identical and removes its piece,
// with the re-sent call in the service's call record; failing once more
// than the re-sends allowed, the channel fails with 7501 naming the call.
// Channels whose sessions start at once each keep the re-sends their own
// settings give. Over gRPC and over ProtoRPC on SunRPC. The re-send pause
// is shortened to 5 ms.
//
// Only the rows of a held call need a short call deadline, for the client
// to give the held send up; every other send must be answered within it,
// or the client gives that one up too and the calls counted are not the
// row's. The other rows keep a deadline no busy machine reaches, and the
// held rows one that leaves a slow send room.

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/sbt/perf/sbt_perf_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using loopback_storage::FaultRule;
using loopback_storage::LoopbackStorageServer;
using ::testing::HasSubstr;

// Re-sends allowed per call in these sessions.
constexpr int kRetries = 2;
// The call deadline of the sessions, over either transport: one minute,
// which no row waits for; and the rows of a held call, in which the client
// gives the held send up when its deadline passes and sends it again.
constexpr int kCallTimeoutMsecs = 60000;
constexpr int kHeldCallTimeoutMsecs = 2000;

// One storage call of a channel's run, picked out by its method and its
// number among that method's calls.
struct CallCase {
  const char* name;    // the row's name
  const char* method;  // the service's method
  int64_t call;        // which of its calls
  bool dedup;          // source-side dedup on
  // What the failure text names: the storage call, or for a Write (whose
  // failure the host meets at a later write or at the close) the close.
  const char* named;
  // The calls of the method that one failure without an answer, cured by a
  // re-send, adds to a clean run: the re-send; for the removal of the piece
  // none, since a removal that went unanswered once keeps its name's claim
  // (the first send may still land) instead of releasing it with one more
  // RemoveFile. A refusal the service answered adds the re-send alone.
  int64_t added_when_unanswered = 1;
  // How many calls of the method a run makes depends on how its blocks
  // batch (Writes): a run is checked for the re-send after the failed call,
  // not for a count.
  bool count_varies = false;
};

constexpr char kCloseFailed[] = "sbtclose2: Error in closing file piece";

// With dedup on, the piece (smaller than one 4 MiB write block) goes out at
// the close as one hashes-first Write, then one Write with the missing
// chunks' data.
const CallCase kCalls[] = {
    {"CreateFile", "CreateFile", 1, true, "CreateFile"},
    {"LookupNewPiece", "LookupFileHandle", 3, true, "LookupFileHandle"},
    {"WritePlain", "Write", 1, false, kCloseFailed, 1, true},
    {"WriteHashes", "Write", 1, true, kCloseFailed, 1, true},
    {"WriteData", "Write", 2, true, kCloseFailed, 1, true},
    {"GetFileSize", "GetFileSize", 1, true, "GetFileSize"},
    {"Read", "Read", 1, true, "Read"},
    // The first RemoveFile releases the close's claim on the piece's name;
    // the second removes the piece, under a claim of its own.
    {"RemoveFile", "RemoveFile", 2, true, "RemoveFile", 0},
};

enum class Fault {
  kStorageRetry,     // the service answers storage error kRetry
  kReplyLost,        // the operation is done, its reply is a failure status
                     // (gRPC UNAVAILABLE, ProtoRPC kServiceError)
  kHeldPastTimeout,  // the call is held until the client gives up
};

const char* FaultName(Fault fault, bool sunrpc) {
  switch (fault) {
    case Fault::kStorageRetry:
      return "storage_error 5";
    case Fault::kReplyLost:
      return sunrpc ? "protorpc_status 3 after_operation"
                    : "grpc_status 14 after_operation";
    case Fault::kHeldPastTimeout:
      return "held past the call timeout";
  }
  return "";
}

// The call deadline of the sessions of a row with `fault`.
int CallTimeoutMsecs(Fault fault) {
  return fault == Fault::kHeldPastTimeout ? kHeldCallTimeoutMsecs
                                          : kCallTimeoutMsecs;
}

// `fault` on call `c`, `times` times in a row, on a service reached over
// SunRPC when `sunrpc`.
FaultRule Rule(const CallCase& c, Fault fault, int64_t times, bool sunrpc) {
  FaultRule rule;
  rule.set_method(c.method);
  rule.set_call(c.call);
  rule.set_times(times);
  switch (fault) {
    case Fault::kStorageRetry:
      rule.set_storage_error(5);
      break;
    case Fault::kReplyLost:
      if (sunrpc) {
        rule.set_protorpc_status(3);
      } else {
        rule.set_grpc_status(14);
      }
      rule.set_after_operation(true);
      break;
    case Fault::kHeldPastTimeout:
      rule.set_hold(true);
      break;
  }
  return rule;
}

// The parameter: the sessions go over SunRPC (else gRPC).
class SbtFaultRowsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool sunrpc() const { return GetParam(); }

  // A fresh service (call counters from 1) with `rule` in force, if any.
  void StartServer(const FaultRule* rule) {
    server_.reset();
    loopback_storage::ServerOptions options;
    options.views = {"perf"};
    if (sunrpc()) options.sunrpc_port = 0;
    if (rule != nullptr) *options.fault_plan.add_rules() = *rule;
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
  }

  ChannelSettings Settings(bool dedup,
                           int call_timeout_msecs = kCallTimeoutMsecs) const {
    ChannelSettings settings;
    settings.env = SessionEnvForTest();
    settings.trace_file = dir_.Path("trace.txt");
    settings.sbt_parms =
        "vips=127.0.0.1,mount_path=" + server_->MountPath("perf") +
        (sunrpc() ? ",sbt_use_grpc=false,sbt_server_port=1,"
                    "sbt_sunrpc_server_port=" +
                        std::to_string(server_->sunrpc_port())
                  : ",sbt_server_port=" + std::to_string(server_->port())) +
        ",sbt_num_rpc_retries=" + std::to_string(kRetries) +
        ",sbt_grpc_client_timeout_msecs=" + std::to_string(call_timeout_msecs);
    if (!dedup) settings.sbt_parms += ",disable_source_side_dedup=true";
    settings.block_size = 64 << 10;
    settings.block_count = 6;
    return settings;
  }

  // Runs one channel; its exit code.
  int RunChannel(const std::string& piece, bool dedup, ChannelResult* result,
                 int call_timeout_msecs = kCallTimeoutMsecs) {
    SbtPerfTest channel(piece, Settings(dedup, call_timeout_msecs), 77);
    const int code = channel.SbtTest();
    *result = channel.result();
    return code;
  }

  // True when the service's record holds exactly `n` calls of `method`
  // (at least `n` with `at_least`). A call the client gave up while it was
  // held is recorded when it ends, which may be after the client moved on
  // (over SunRPC the service never learns that the client gave up): held
  // calls are let go, and the record is read once it holds every call of
  // the method the service received.
  bool WaitForCalls(const std::string& method, size_t n,
                    bool at_least = false) {
    server_->ReleaseHeld();
    thread::WaitUntil([&] {
      return static_cast<int64_t>(server_->CallsOf(method).size()) ==
             server_->faults()->Received(method);
    });
    const size_t calls = server_->CallsOf(method).size();
    if (at_least) {
      EXPECT_GE(calls, n) << method;
      return calls >= n;
    }
    EXPECT_EQ(calls, n) << method;
    return calls == n;
  }

  ScopedStorageTimings short_pause_{TimingsWithResendPause(5)};
  TempDirForTest dir_;
  std::unique_ptr<LoopbackStorageServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Transports, SbtFaultRowsTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SunRpc" : "Grpc";
                         });

TEST_P(SbtFaultRowsTest, EachCallFailingOnceIsSentAgainAndThePieceRoundTrips) {
  for (const CallCase& c : kCalls) {
    // The calls of the method in a run without faults.
    ASSERT_NO_FATAL_FAILURE(StartServer(nullptr));
    ChannelResult clean;
    ASSERT_EQ(RunChannel("clean", c.dedup, &clean), 0) << clean.failure;
    const size_t clean_calls = server_->CallsOf(c.method).size();
    ASSERT_GE(clean_calls, static_cast<size_t>(c.call)) << c.name;

    for (Fault fault :
         {Fault::kStorageRetry, Fault::kReplyLost, Fault::kHeldPastTimeout}) {
      SCOPED_TRACE(std::string(c.name) + ", " + FaultName(fault, sunrpc()));
      const FaultRule rule = Rule(c, fault, 1, sunrpc());
      ASSERT_NO_FATAL_FAILURE(StartServer(&rule));
      ChannelResult result;
      EXPECT_EQ(
          RunChannel("piece", c.dedup, &result, CallTimeoutMsecs(fault)), 0)
          << result.failure;
      EXPECT_EQ(result.verify, VerifyResult::kPassed);
      EXPECT_TRUE(result.removed);
      if (c.count_varies) {
        // The failed call and its re-send.
        EXPECT_TRUE(WaitForCalls(c.method, c.call + 1, /*at_least=*/true));
        continue;
      }
      const int64_t added =
          fault == Fault::kStorageRetry ? 1 : c.added_when_unanswered;
      EXPECT_TRUE(WaitForCalls(c.method, clean_calls + added));
    }
  }
}

TEST_P(SbtFaultRowsTest, EachCallFailingPastItsResendsFailsNamingTheCall) {
  for (const CallCase& c : kCalls) {
    for (Fault fault :
         {Fault::kStorageRetry, Fault::kReplyLost, Fault::kHeldPastTimeout}) {
      // A removal under its claim the service refuses for now is sent
      // again while its claim's send window lasts, however many times:
      // the removal tests have it.
      if (c.method == std::string("RemoveFile") &&
          fault == Fault::kStorageRetry) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + ", " + FaultName(fault, sunrpc()));
      const int64_t sends = kRetries + 1;
      const FaultRule rule = Rule(c, fault, sends, sunrpc());
      ASSERT_NO_FATAL_FAILURE(StartServer(&rule));
      ChannelResult result;
      EXPECT_EQ(
          RunChannel("piece", c.dedup, &result, CallTimeoutMsecs(fault)), 1);
      EXPECT_THAT(result.failure, HasSubstr("[7501]"));
      EXPECT_THAT(result.failure, HasSubstr(c.named));
      EXPECT_TRUE(WaitForCalls(c.method, c.call - 1 + sends));
    }
  }
}

// Sessions started at once: the lookup re-sends a session derives from its
// own settings reach its own accessors, whichever session derives them
// first. The first lookups of the run fail once each (more than one session
// meets them), and every channel still passes. Five rounds, each on a fresh
// service, with every session ended in between, so that each round derives
// the re-sends anew.
TEST_P(SbtFaultRowsTest, SessionsStartedAtOnceEachSendTheirLookupsAgain) {
  constexpr int kChannels = 8;
  constexpr int kRounds = 5;
  FaultRule rule;
  rule.set_method("LookupFileHandle");
  rule.set_call(1);
  rule.set_times(kChannels);
  rule.set_storage_error(5);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(StartServer(&rule));
    ChannelSettings settings = Settings(/*dedup=*/true);
    // Enough re-sends for one session to meet every failing lookup, and two
    // more for a connection attempt a busy machine fails (gRPC answers it
    // UNAVAILABLE, which is re-sent like the injected failures).
    settings.sbt_parms +=
        ",sbt_num_rpc_retries=" + std::to_string(kChannels + 2);
    std::vector<ChannelResult> results(kChannels);
    std::vector<std::thread> threads;
    for (int c = 0; c < kChannels; ++c) {
      threads.emplace_back([&, c] {
        SbtPerfTest channel("piece_" + std::to_string(c), settings, c);
        channel.SbtTest();
        results[c] = channel.result();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int c = 0; c < kChannels; ++c) {
      EXPECT_TRUE(results[c].succeeded)
          << "channel " << c << ": " << results[c].failure;
    }
    EXPECT_GE(server_->CallsOf("LookupFileHandle").size(),
              static_cast<size_t>(kChannels));
  }
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
