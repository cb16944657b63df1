// Storage calls that fail, as a host sees them through the exported entry
// points against the loopback storage service: which failures are sent
// again and which end the host's call at once, the error code and text the
// host gets, and the lines the host's trace file gets for each re-send and
// for the give-up after the last one.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/host_session_for_test.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::FaultRule;
using ::testing::HasSubstr;

// The lines of `text` that hold `what`, in their order.
std::vector<std::string> LinesHolding(const std::string& text,
                                      const std::string& what) {
  std::stringstream lines(text);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) != std::string::npos) found.push_back(line);
  }
  return found;
}

class SbtStorageResendTest : public PieceNameTest {
 protected:
  // Every send of `method` from the next one on fails as `rule` says.
  void FailEvery(const std::string& method, FaultRule rule) {
    rule.set_method(method);
    rule.set_call(server_->faults()->Received(method) + 1);
    rule.set_times(-1);
    server_->AddFault(rule);
  }

  // The next `times` sends of `method` fail as `rule` says.
  void FailNext(const std::string& method, int64_t times, FaultRule rule) {
    rule.set_method(method);
    rule.set_call(server_->faults()->Received(method) + 1);
    rule.set_times(times);
    server_->AddFault(rule);
  }

  std::string Server() const {
    return "(server 127.0.0.1:" + std::to_string(server_->port()) + ")";
  }

  // Re-sends a few milliseconds apart.
  ScopedStorageTimings short_resend_pause_{TimingsWithResendPause(5)};
};

// Each gRPC status a call can end with reaches the host as one of two
// kinds: a failure a re-send may cure (the call is sent again as the
// session allows, then fails with kRetry) or a lasting one (never sent
// again, kTransportError). Either is the general failure 7501, never
// 7502: a status of the transport says nothing of whether the piece
// exists, not even NOT_FOUND.
TEST_F(SbtStorageResendTest, EachGrpcStatusIsResentOrFailsAtOnce) {
  const struct {
    int code;
    bool resent;
  } kRows[] = {
      {1, true},    // CANCELLED: a service that shut down its calls
      {2, false},   // UNKNOWN
      {3, false},   // INVALID_ARGUMENT
      {4, true},    // DEADLINE_EXCEEDED
      {5, false},   // NOT_FOUND
      {6, false},   // ALREADY_EXISTS
      {7, false},   // PERMISSION_DENIED
      {8, false},   // RESOURCE_EXHAUSTED
      {9, false},   // FAILED_PRECONDITION
      {10, false},  // ABORTED
      {11, false},  // OUT_OF_RANGE
      {12, false},  // UNIMPLEMENTED
      {13, true},   // INTERNAL
      {14, true},   // UNAVAILABLE
      {15, false},  // DATA_LOSS
      {16, false},  // UNAUTHENTICATED
  };
  for (const auto& row : kRows) {
    const std::string code = std::to_string(row.code);
    SCOPED_TRACE("status " + code);
    const std::string trace = dir_.Path("trace_" + code);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.Start(*server_, trace, "sbt_num_rpc_retries=1"), "");
    const size_t sends_before = server_->CallsOf("LookupFileHandle").size();
    FaultRule rule;
    rule.set_grpc_status(row.code);
    rule.set_grpc_message("status " + code);
    FailEvery("LookupFileHandle", rule);

    const std::string type = row.resent ? "[kRetry]" : "[kTransportError]";
    const std::string lookup = "Error in LookupFileHandle: " + type + ": [" +
                               code + "]:status " + code + " " + Server();
    EXPECT_EQ(session.Backup("piece_" + code, kBlockSize, 0),
              "sbtbackup: 7501 sbtbackup: " + lookup);
    EXPECT_EQ(session.Restore("piece_" + code, kBlockSize),
              "sbtrestore: 7501 sbtrestore: Error in opening file piece_" +
                  code + ", error: " + type + ": " + lookup);
    EXPECT_TRUE(session.End());
    server_->faults()->ClearRules();

    // One send each, or two with the one re-send the session allows.
    EXPECT_EQ(server_->CallsOf("LookupFileHandle").size() - sends_before,
              row.resent ? 4u : 2u);
    const std::string traced = Contents(trace);
    const std::vector<std::string> resends =
        LinesHolding(traced, "Retry lookupFileHandle");
    ASSERT_EQ(resends.size(), row.resent ? 2u : 0u) << traced;
    for (const std::string& line : resends) {
      EXPECT_THAT(line, HasSubstr("Retry lookupFileHandle, error: [kRetry]: [" +
                                  code + "]:status " + code));
    }
    // The re-send is traced before the failure it ended in.
    const size_t failed_at = traced.find(lookup);
    ASSERT_NE(failed_at, std::string::npos) << traced;
    if (row.resent) EXPECT_LT(traced.find(resends[0]), failed_at);
  }
  // A piece that is not there is what 7502 says.
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, dir_.Path("trace_missing")), "");
  EXPECT_THAT(session.Restore("never_written", kBlockSize),
              ::testing::StartsWith("sbtrestore: 7502 "));
}

// A call the service refuses for now (kRetry) is sent again after the
// answer that refused it, and the host's call goes through: the host's
// trace gets one line for the re-send, naming the call, the answer and the
// re-sends the session still allows, in the form each call's line has.
TEST_F(SbtStorageResendTest, EachResendIsTracedAndTheCallGoesThrough) {
  const std::string data = PseudoRandomBytes(2 * kBlockSize, 3);
  const struct {
    const char* method;
    const char* line;  // the re-send's line, after the answer
  } kRows[] = {
      {"LookupFileHandle", "Retry lookupFileHandle, error: %s. Retry :2"},
      {"CreateFile", "Retry CreateFile, error: %s. Retries left: 2"},
      {"Read", "Retry Read, error: %s. Retry :2"},
  };
  int number = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.method);
    const std::string id = std::to_string(++number);
    const std::string trace = dir_.Path("trace_" + id);
    HostSession session(table_, ctx_size_);
    ASSERT_EQ(session.Start(*server_, trace, "sbt_num_rpc_retries=2"), "");
    const std::string method = row.method;
    const bool piece_first = method == "Read";
    if (piece_first) {
      ASSERT_EQ(session.Backup("piece" + id, kBlockSize, 0), "");
      ASSERT_EQ(session.WriteAndClose(data, kBlockSize), "");
    }
    const size_t sends_before = server_->CallsOf(method).size();
    FaultRule busy;
    busy.set_storage_error(5);  // kRetry
    busy.set_error_detail("busy " + id);
    FailNext(method, 1, busy);
    if (method == "Read") {
      std::string read;
      EXPECT_EQ(session.Restore("piece" + id, kBlockSize), "");
      EXPECT_EQ(session.ReadAndClose(kBlockSize, &read), "");
      EXPECT_EQ(read, data);
    } else {
      EXPECT_EQ(session.Backup("piece" + id, kBlockSize, 0), "");
      EXPECT_EQ(session.WriteAndClose(data, kBlockSize), "");
    }
    EXPECT_TRUE(session.End());
    EXPECT_GE(server_->CallsOf(method).size() - sends_before, 2u);

    const std::string traced = Contents(trace);
    const std::vector<std::string> resends = LinesHolding(traced, "busy " + id);
    ASSERT_EQ(resends.size(), 1u) << traced;
    std::string line = row.line;
    line.replace(line.find("%s"), 2,
                 "[kRetry]: type: kRetry error_detail: \"busy " + id + "\"");
    EXPECT_THAT(resends[0], ::testing::EndsWith(" " + line));
  }
}

// A call refused for now on every send is sent again as often as the
// session allows, each re-send after the answer that refused the send
// before it and traced with the re-sends left, in order; the give-up comes
// after the last re-send's answer, and the host gets the refusal with
// kRetry as the general failure 7501.
TEST_F(SbtStorageResendTest, GiveUpComesAfterTheLastResend) {
  const std::string trace = dir_.Path("trace");
  HostSession session(table_, ctx_size_);
  ASSERT_EQ(session.Start(*server_, trace, "sbt_num_rpc_retries=3"), "");
  const size_t sends_before = server_->CallsOf("LookupFileHandle").size();
  FaultRule busy;
  busy.set_storage_error(5);  // kRetry
  busy.set_error_detail("busy");
  FailEvery("LookupFileHandle", busy);
  const std::string refusal = "[kRetry]: type: kRetry error_detail: \"busy\"";
  EXPECT_EQ(session.Backup("piece", kBlockSize, 0),
            "sbtbackup: 7501 sbtbackup: Error in LookupFileHandle: " + refusal);
  EXPECT_TRUE(session.End());
  EXPECT_EQ(server_->CallsOf("LookupFileHandle").size() - sends_before, 4u);

  // The sends, re-sends and the failure as the trace tells them, in order.
  std::vector<std::string> told;
  std::stringstream lines(Contents(trace));
  for (std::string line; std::getline(lines, line);) {
    for (const char* what :
         {" Lookup arg: ", " Retry lookupFileHandle, ", " sbtbackup: Error"}) {
      const size_t at = line.find(what);
      if (at != std::string::npos) told.push_back(line.substr(at + 1));
    }
  }
  const std::string send =
      "Lookup arg: path_in_view: \".\" nfs_mount_path: \"127.0.0.1:/view\"";
  const std::string resend = "Retry lookupFileHandle, error: " + refusal;
  EXPECT_THAT(
      told, ::testing::ElementsAre(
                send, resend + ". Retry :3", send, resend + ". Retry :2", send,
                resend + ". Retry :1", send,
                "sbtbackup: Error in LookupFileHandle: " + refusal));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
