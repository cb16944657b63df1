/*
 * Tests ClientCallParams first without a server and then against a local EchoServer. The first
 * part checks the defaults of fresh params, and how SetDeadlineMsecs and SetDeadlineNoLaterThan
 * place the context's deadline on gRPC's monotonic clock, bounding each result by clock readings
 * taken just before and after the setter. The second part sends each case's key-value pairs as
 * trailing-metadata entries of an echo request through a GRpcClient. After the call completes, it
 * checks what ErrorDetail and AppError read and how many conversion ERROR lines were logged.
 */
#include "util/net/grpclib/client_call_params.h"

#include <memory>
#include <string>
#include <vector>

#include "grpc/support/time.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "util/net/grpclib/call_params.h"
#include "util/net/grpclib/echo_call_context.h"
#include "util/net/grpclib/echo_server.h"
#include "util/net/grpclib/grpc_client.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace {

TEST(ClientCallParamsTest, NewParamsHaveNoDeadlineAndNoDetails) {
  ClientCallParams params;
  EXPECT_EQ(params.DeadlineMsecs(), -1);
  EXPECT_FALSE(params.HasTimedOut());
  EXPECT_EQ(params.ErrorDetail(), "");
  EXPECT_EQ(params.AppError(), -1);
  // Every parameters object has a client context of its own.
  EXPECT_NE(params.GetClientContext(), nullptr);
  // A temporary's context is compared, so two separate params objects never share one context.
  EXPECT_NE(params.GetClientContext(), ClientCallParams().GetClientContext());
}

// On gRPC's monotonic clock, which gRPC times calls out by.
TEST(ClientCallParamsTest, DeadlineCountsFromWhenItIsSet) {
  ClientCallParams params;
  const gpr_timespec span = gpr_time_from_millis(60000, GPR_TIMESPAN);
  const gpr_timespec before = gpr_now(GPR_CLOCK_MONOTONIC);
  params.SetDeadlineMsecs(60000);
  const gpr_timespec after = gpr_now(GPR_CLOCK_MONOTONIC);
  EXPECT_EQ(params.DeadlineMsecs(), 60000);
  EXPECT_FALSE(params.HasTimedOut());
  const gpr_timespec deadline = params.GetClientContext()->raw_deadline();
  EXPECT_EQ(deadline.clock_type, GPR_CLOCK_MONOTONIC);
  // The deadline must lie between before plus 60 s and after plus 60 s, which holds only if the
  // setter computed it from a monotonic reading taken during the call.
  EXPECT_GE(gpr_time_cmp(deadline, gpr_time_add(before, span)), 0);
  EXPECT_LE(gpr_time_cmp(deadline, gpr_time_add(after, span)), 0);
}

// A limit on MonotonicTime brings a later deadline (or none) forward to
// it, never a deadline already earlier; the converted limit errs early.
TEST(ClientCallParamsTest, DeadlineIsBroughtForwardToALimit) {
  // There are three starting points: -1 with no deadline set, 60000 for a deadline later than the
  // 5-second limit, and 1000 for one earlier that must stay untouched.
  for (const int32_t set_msecs : {-1, 60000, 1000}) {
    SCOPED_TRACE(set_msecs);
    ClientCallParams params;
    if (set_msecs >= 0) params.SetDeadlineMsecs(set_msecs);
    const gpr_timespec earlier = params.GetClientContext()->raw_deadline();
    const gpr_timespec before = gpr_now(GPR_CLOCK_MONOTONIC);
    params.SetDeadlineNoLaterThan(MonotonicTime::NowUsecs() + 5000000);
    const gpr_timespec after = gpr_now(GPR_CLOCK_MONOTONIC);
    // The limit never changes DeadlineMsecs, so -1 stays -1 although the context now has a
    // deadline.
    EXPECT_EQ(params.DeadlineMsecs(), set_msecs);
    const gpr_timespec deadline = params.GetClientContext()->raw_deadline();
    if (set_msecs == 1000) {
      // A 1-second deadline is earlier than the 5-second limit, so the context must keep exactly
      // the deadline it had.
      EXPECT_EQ(gpr_time_cmp(deadline, earlier), 0);
      continue;
    }
    // In the other two cases the deadline moved to the limit. It lies after `before`, and because
    // the conversion errs only early, it is no later than `after` plus 5 s.
    EXPECT_GT(gpr_time_cmp(deadline, before), 0);
    EXPECT_LE(
        gpr_time_cmp(deadline, gpr_time_add(after, gpr_time_from_millis(
                                                       5000, GPR_TIMESPAN))),
        0);
    EXPECT_FALSE(params.HasTimedOut());
  }
  ClientCallParams passed;
  // The limit is already past, so the converted deadline precedes gRPC's current time and
  // HasTimedOut is true at once.
  passed.SetDeadlineNoLaterThan(MonotonicTime::NowUsecs() - 1);
  EXPECT_TRUE(passed.HasTimedOut());
}

// The error details a server puts into the trailing metadata.
TEST(ClientCallParamsTest, ReadsErrorDetailsFromTrailingMetadata) {
  test::EchoServer server;
  ASSERT_TRUE(server.ok());
  auto ed = std::make_shared<thread::EventDriver>(1, "params_test", 1);
  GRpcClient client("127.0.0.1", server.port(), ed, grpc::ChannelArguments(),
                    grpc::InsecureChannelCredentials());
  std::shared_ptr<test::EchoService::Stub> stub =
      test::EchoService::NewStub(client.get_channel());

  struct Case {
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string error_detail;
    int32_t app_error;
    bool conversion_error;
  };
  // The cases cover repeated keys (the first value wins), negatives, a trailing non-digit, empty
  // text, a value just above the int32 range and hexadecimal text. Each of the last four must give
  // -1 and one ERROR line.
  const Case kCases[] = {
      {{}, "", -1, false},
      {{{key_error_detail, "disk full"}}, "disk full", -1, false},
      {{{key_error_detail, "first"}, {key_error_detail, "second"}},
       "first",
       -1,
       false},
      {{{key_app_error, "42"}}, "", 42, false},
      {{{key_app_error, "-7"}, {key_app_error, "8"}}, "", -7, false},
      {{{key_app_error, "12x"}}, "", -1, true},
      {{{key_app_error, ""}}, "", -1, true},
      {{{key_app_error, "2147483648"}}, "", -1, true},
      {{{key_app_error, "0x2a"}}, "", -1, true},
      {{{key_error_detail, "quota"}, {key_app_error, "3"}}, "quota", 3, false},
  };
  for (const Case& c : kCases) {
    auto request = std::make_shared<test::EchoRequest>();
    for (const auto& entry : c.metadata) {
      test::MetadataEntry* added = request->add_trailing_metadata();
      added->set_key(entry.first);
      added->set_value(entry.second);
    }
    auto params = std::make_shared<ClientCallParams>();
    thread::Trigger done;
    grpc::Status status;
    // The callback runs on the event driver's worker, so the test waits on the trigger before
    // reading the status or the params.
    test::EchoCallContext::Echo(
        &client, stub, request,
        [&](const grpc::Status& s, std::shared_ptr<test::EchoResponse>) {
          status = s;
          done.Invoke(1);
        },
        params);
    done.Wait(1);
    ASSERT_TRUE(status.ok()) << status.error_message();

    const std::string label =
        c.metadata.empty() ? "none" : c.metadata[0].second;
    // The capture starts after the call has finished, so it counts only ERROR lines logged by
    // ErrorDetail and AppError.
    ScopedLogCapture log;
    EXPECT_EQ(params->ErrorDetail(), c.error_detail) << label;
    EXPECT_EQ(params->AppError(), c.app_error) << label;
    EXPECT_EQ(
        log.Count(google::GLOG_ERROR, "Failed to convert app error to int32."),
        c.conversion_error ? 1 : 0)
        << label;
  }
}

}  // namespace
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
