/*
 * Tests the coordinator through a running LoopbackStorageServer with one view, "view", calling
 * both the forwarding stub and the coordinator's own stub. The Start, KeepAlive and End helpers
 * build requests, pick a stub with `direct`, and leave the last gRPC status in `status_`. Tests
 * then check replies, the server's job table and its per-method call records. Fault rules are
 * added by method key and call number to refuse, fail or reshape particular calls.
 */
#include "testing/loopback_storage/coordinator_service.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/ddw_portal/stub/quorvel_proxy_grpc_service.grpc.pb.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "quorvel/api/grpc_service.grpc.pb.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace loopback_storage {
namespace {

using bridge::ddw_portal::stub::QuorvelProxyGRpcService;
using quorvel::api::EndExternallyTriggeredBackupArg;
using quorvel::api::EndExternallyTriggeredBackupResult;
using quorvel::api::ExternallyTriggeredKeepAliveArg;
using quorvel::api::ExternallyTriggeredKeepAliveResult;
using quorvel::api::QuorvelErrorTypeProto;
using quorvel::api::StartExternallyTriggeredBackupArg;
using quorvel::api::StartExternallyTriggeredBackupResult;

// One server per test, so job ids and call numbers start fresh each time.
class CoordinatorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.views = {"view"};
    plugins::Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    // An ASSERT in SetUp stops the test before any stub is used on a missing server.
    ASSERT_NE(server_, nullptr) << error.ToString();
    auto channel = grpc::CreateChannel(server_->address(),
                                       grpc::InsecureChannelCredentials());
    proxy_ = QuorvelProxyGRpcService::NewStub(channel);
    // The coordinator's service listens on its own address, separate from the storage service's
    // forwarding service.
    coordinator_ = quorvel::api::GRpcService::NewStub(grpc::CreateChannel(
        server_->coordinator_address(), grpc::InsecureChannelCredentials()));
  }

  // The SBT catalog view "cat" is what the table stores as a job's `catalog_view`.
  static StartExternallyTriggeredBackupArg StartArg(int64_t session,
                                                    const std::string& view) {
    StartExternallyTriggeredBackupArg arg;
    arg.set_session_id(session);
    arg.set_view_name(view);
    arg.set_tag("ORCL");
    arg.mutable_job_params()->set_client_type(
        StartExternallyTriggeredBackupArg::ExternallyTriggeredJobParams::kSbt);
    arg.mutable_job_params()->mutable_sbt_params()->set_catalog_view("cat");
    return arg;
  }

  // Through the forwarding service or the coordinator's own service.
  StartExternallyTriggeredBackupResult Start(
      const StartExternallyTriggeredBackupArg& arg, bool direct) {
    grpc::ClientContext context;
    StartExternallyTriggeredBackupResult result;
    // `status_` is overwritten by every helper call, so tests read it right after the call it
    // belongs to.
    status_ = direct ? coordinator_->StartExternallyTriggeredBackup(
                           &context, arg, &result)
                     : proxy_->StartExternallyTriggeredBackup(&context, arg,
                                                              &result);
    return result;
  }

  ExternallyTriggeredKeepAliveResult KeepAlive(int64_t session, int64_t job,
                                               const std::string& msg,
                                               bool direct) {
    ExternallyTriggeredKeepAliveArg arg;
    arg.set_session_id(session);
    arg.set_job_id(job);
    arg.set_tag("ORCL");
    // Verbosity is 1 only when there is a message, so a recorded keep-alive reads (1, msg) or (0,
    // "").
    arg.set_verbose(msg.empty() ? 0 : 1);
    arg.set_msg(msg);
    grpc::ClientContext context;
    ExternallyTriggeredKeepAliveResult result;
    status_ = direct ? coordinator_->ExternallyTriggeredKeepAlive(&context, arg,
                                                                  &result)
                     : proxy_->ExternallyTriggeredKeepAlive(&context, arg,
                                                            &result);
    return result;
  }

  EndExternallyTriggeredBackupResult End(int64_t session, int64_t job,
                                         bool backup_error, bool direct) {
    EndExternallyTriggeredBackupArg arg;
    arg.set_session_id(session);
    arg.set_job_id(job);
    arg.set_tag("ORCL");
    arg.set_backup_error(backup_error);
    // The error text is set only with `backup_error`; a clean end sends an empty one.
    arg.set_error_msg(backup_error ? "it failed" : "");
    grpc::ClientContext context;
    EndExternallyTriggeredBackupResult result;
    status_ = direct ? coordinator_->EndExternallyTriggeredBackup(&context, arg,
                                                                  &result)
                     : proxy_->EndExternallyTriggeredBackup(&context, arg,
                                                            &result);
    return result;
  }

  grpc::Status status_;
  std::unique_ptr<LoopbackStorageServer> server_;
  std::unique_ptr<QuorvelProxyGRpcService::Stub> proxy_;
  std::unique_ptr<quorvel::api::GRpcService::Stub> coordinator_;
};

TEST_F(CoordinatorServiceTest, JobLifecycleThroughBothServices) {
  const auto started = Start(StartArg(42, "view"), /*direct=*/false);
  ASSERT_TRUE(status_.ok());
  // A success carries no base at all, not just a base with error type 0.
  EXPECT_FALSE(started.has_base());
  // Ids start at 1 when no rule numbers the job.
  EXPECT_GT(started.job_id(), 0);
  EXPECT_GT(started.job_instance_start_time(), 0);
  const std::string snapshot = started.snapshot_view_name();
  struct stat st;
  // The snapshot view is a real directory under the server's local root.
  ASSERT_EQ(stat(server_->LocalPath(snapshot).c_str(), &st), 0) << snapshot;
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A re-sent start, here through the coordinator's own service, answers
  // the same job.
  const auto again = Start(StartArg(42, "view"), /*direct=*/true);
  // Session 42's job has not ended, so this start answers it again instead of making one.
  EXPECT_EQ(again.job_id(), started.job_id());
  EXPECT_EQ(again.job_instance_start_time(), started.job_instance_start_time());
  EXPECT_EQ(again.snapshot_view_name(), snapshot);
  // Another session gets another job and snapshot view.
  const auto other = Start(StartArg(43, "view"), /*direct=*/true);
  // Session 43 has no open job, so it gets the next id and its own snapshot name.
  EXPECT_NE(other.job_id(), started.job_id());
  EXPECT_NE(other.snapshot_view_name(), snapshot);

  // Empty message, so verbosity 0; the second keep-alive carries verbosity 1.
  EXPECT_FALSE(KeepAlive(42, started.job_id(), "", false).has_base());
  EXPECT_FALSE(
      KeepAlive(42, started.job_id(), "Wrote file p1", true).has_base());
  EXPECT_FALSE(End(42, started.job_id(), true, false).has_base());
  // Ending an already ended job still succeeds.
  EXPECT_FALSE(End(42, started.job_id(), true, true).has_base());  // Again.
  // After End, keep-alives for the job are refused and not recorded.
  EXPECT_EQ(KeepAlive(42, started.job_id(), "", false)
                .base()
                .error()
                .error_type()
                .type(),
            QuorvelErrorTypeProto::kInvalid);

  const std::vector<JobRecord> jobs = server_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Jobs come back in id order, so the first is session 42's.
  const JobRecord& job = jobs[0];
  EXPECT_EQ(job.session_id, 42);
  EXPECT_EQ(job.view_name, "view");
  EXPECT_EQ(job.tag, "ORCL");
  EXPECT_EQ(job.catalog_view, "cat");
  // The refused third keep-alive is not in the record.
  ASSERT_EQ(job.keep_alives.size(), 2u);
  EXPECT_EQ(job.keep_alives[1], std::make_pair(1, std::string("Wrote file p1")));
  EXPECT_TRUE(job.ended);
  EXPECT_TRUE(job.backup_error);
  EXPECT_EQ(job.error_msg, "it failed");
  // Session 43's job was never ended.
  EXPECT_FALSE(jobs[1].ended);

  // A new start for the session after its job ended is a new job.
  EXPECT_NE(Start(StartArg(42, "view"), false).job_id(), started.job_id());

  // Each service saw two starts: the proxy the first and the last, the coordinator the re-sent one
  // and session 43's.
  EXPECT_EQ(server_->CallsOf("Proxy/StartExternallyTriggeredBackup").size(),
            2u);
  EXPECT_EQ(
      server_->CallsOf("Coordinator/StartExternallyTriggeredBackup").size(), 2u);
}

TEST_F(CoordinatorServiceTest, RefusedRequests) {
  struct Row {
    std::string view;
    QuorvelErrorTypeProto::Type type;
  } rows[] = {
      {"missing", QuorvelErrorTypeProto::kNonExistent},
      {"", QuorvelErrorTypeProto::kInvalidRequest},
      {"..", QuorvelErrorTypeProto::kInvalidRequest},
      {"view/sub", QuorvelErrorTypeProto::kInvalidRequest},
  };
  for (const Row& row : rows) {
    // Every row uses session 1, which has no job, so only the view decides the outcome.
    const auto result = Start(StartArg(1, row.view), false);
    EXPECT_TRUE(status_.ok());
    // "", ".." and "view/sub" fail the name check; "missing" passes it but is not an existing
    // view.
    EXPECT_EQ(result.base().error().error_type().type(), row.type) << row.view;
    EXPECT_FALSE(result.base().error().error_detail().empty());
    // A refused start sets no job id, leaving the default 0.
    EXPECT_EQ(result.job_id(), 0);
  }
  // No job has id 999, so both services answer kNonExistent.
  EXPECT_EQ(KeepAlive(1, 999, "", false).base().error().error_type().type(),
            QuorvelErrorTypeProto::kNonExistent);
  EXPECT_EQ(End(1, 999, false, true).base().error().error_type().type(),
            QuorvelErrorTypeProto::kNonExistent);
  const auto started = Start(StartArg(5, "view"), false);
  // Session 6 names session 5's job and is refused without ending it.
  EXPECT_EQ(End(6, started.job_id(), false, false)
                .base()
                .error()
                .error_type()
                .type(),
            QuorvelErrorTypeProto::kInvalidRequest);
  EXPECT_EQ(KeepAlive(6, started.job_id(), "", false)
                .base()
                .error()
                .error_type()
                .type(),
            QuorvelErrorTypeProto::kInvalidRequest);
  // The only job is session 5's, untouched by the refused End and keep-alive.
  EXPECT_FALSE(server_->Jobs()[0].ended);
  EXPECT_TRUE(server_->Jobs()[0].keep_alives.empty());
}

TEST_F(CoordinatorServiceTest, InjectedCoordinatorErrors) {
  FaultRule incremental;
  incremental.set_method("Proxy/StartExternallyTriggeredBackup");
  incremental.set_call(1);
  // Covers the proxy's first two starts; the third has no rule.
  incremental.set_times(2);
  incremental.set_coordinator_error(QuorvelErrorTypeProto::kInvalid);
  incremental.set_error_detail(
      "Job 7 already has a run requested in Incremental mode");
  server_->AddFault(incremental);
  FaultRule unavailable;
  unavailable.set_method("Coordinator/ExternallyTriggeredKeepAlive");
  unavailable.set_call(1);
  // gRPC code 14 is UNAVAILABLE.
  unavailable.set_grpc_status(14);
  server_->AddFault(unavailable);
  FaultRule unlisted;
  unlisted.set_method("Coordinator/EndExternallyTriggeredBackup");
  unlisted.set_call(1);
  // 100 is not one of the named error types, yet it still reaches the client as is.
  unlisted.set_coordinator_error(100);
  server_->AddFault(unlisted);

  for (int i = 0; i < 2; ++i) {
    const auto refused = Start(StartArg(9, "view"), false);
    EXPECT_EQ(refused.base().error().error_type().type(),
              QuorvelErrorTypeProto::kInvalid);
    EXPECT_EQ(refused.base().error().error_detail(),
              "Job 7 already has a run requested in Incremental mode");
  }
  // An injected coordinator error never runs the body, so neither refused start made a job.
  EXPECT_TRUE(server_->Jobs().empty());
  const auto started = Start(StartArg(9, "view"), false);
  EXPECT_FALSE(started.has_base());
  // The first direct keep-alive meets the UNAVAILABLE rule.
  KeepAlive(9, started.job_id(), "", true);
  EXPECT_EQ(status_.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The first direct End meets the rule for error type 100.
  EXPECT_EQ(End(9, started.job_id(), false, true)
                .base()
                .error()
                .error_type()
                .type(),
            100);
  // The direct keep-alive fault did not touch the proxy's calls.
  EXPECT_FALSE(KeepAlive(9, started.job_id(), "", false).has_base());
}

// Reply shaping for client tests: an error reply that keeps the start time
// of the run it recorded, a replaced snapshot view name, and a success that
// carries a text.
TEST_F(CoordinatorServiceTest, ShapedStartReplies) {
  // The body runs first and makes a job; the reply is then replaced by kRetry but keeps the start
  // time the body gave.
  FaultRule keep;
  keep.set_method("Proxy/StartExternallyTriggeredBackup");
  keep.set_call(1);
  keep.set_after_operation(true);
  keep.set_coordinator_error(QuorvelErrorTypeProto::kRetry);
  keep.set_keep_start_time(true);
  server_->AddFault(keep);
  // The second start re-sends session 5's still-open job; the rule only changes its reply.
  FaultRule renamed;
  renamed.set_method("Proxy/StartExternallyTriggeredBackup");
  renamed.set_call(2);
  renamed.set_snapshot_view_name("..");
  renamed.set_error_detail("note");
  server_->AddFault(renamed);

  const auto refused = Start(StartArg(5, "view"), false);
  EXPECT_EQ(refused.base().error().error_type().type(),
            QuorvelErrorTypeProto::kRetry);
  ASSERT_EQ(server_->Jobs().size(), 1u);
  // The kept start time is the recorded job's, showing the operation really ran.
  EXPECT_EQ(refused.job_instance_start_time(),
            server_->Jobs()[0].job_instance_start_time);
  // The error reply was cleared, so only the start time came back.
  EXPECT_EQ(refused.job_id(), 0);
  EXPECT_TRUE(refused.snapshot_view_name().empty());

  const auto renamed_reply = Start(StartArg(5, "view"), false);
  // ".." is not a valid view name, yet the reply carries it: only the reply is reshaped.
  EXPECT_EQ(renamed_reply.snapshot_view_name(), "..");
  EXPECT_EQ(renamed_reply.job_id(), server_->Jobs()[0].job_id);
  // `error_detail` without a coordinator error gives a success with type 0 and that text.
  EXPECT_EQ(renamed_reply.base().error().error_type().type(), 0);
  EXPECT_EQ(renamed_reply.base().error().error_detail(), "note");
  // The table keeps the real snapshot name for id 1.
  EXPECT_EQ(server_->Jobs()[0].snapshot_view_name, "view_snapshot_1");
}

// A rule numbers the job a start makes, 0 included; keep-alive and end find
// it by that number. A number a job has already is refused; later starts
// go on with the next free numbers.
TEST_F(CoordinatorServiceTest, StartRuleNumbersTheJob) {
  FaultRule zero;
  zero.set_method("Proxy/StartExternallyTriggeredBackup");
  zero.set_call(1);
  zero.set_times(2);
  // Set explicitly, so 0 counts as a given id for the first two proxy starts.
  zero.set_job_id(0);
  server_->AddFault(zero);

  const auto started = Start(StartArg(7, "view"), false);
  ASSERT_TRUE(status_.ok());
  EXPECT_FALSE(started.base().has_error());
  // The given id 0 replaces the counter's 1 and names the snapshot view "view_snapshot_0".
  EXPECT_EQ(started.job_id(), 0);
  EXPECT_EQ(started.snapshot_view_name(), "view_snapshot_0");
  // Session 8's start is the second call under the rule and asks for 0 again, which job 0 holds.
  const auto taken = Start(StartArg(8, "view"), false);
  EXPECT_EQ(taken.base().error().error_type().type(),
            QuorvelErrorTypeProto::kInvalid);
  EXPECT_EQ(taken.base().error().error_detail(), "Job id 0 is taken");
  // Keep-alive and End find job 0 by its number like any other id.
  EXPECT_FALSE(KeepAlive(7, 0, "going", false).base().has_error());
  EXPECT_FALSE(End(7, 0, false, false).base().has_error());
  const auto next = Start(StartArg(8, "view"), false);
  // A given id does not advance the counter, so the first counted id is still 1.
  EXPECT_EQ(next.job_id(), 1);

  const std::vector<JobRecord> jobs = server_->Jobs();
  // The refused start made no job, so only jobs 0 and 1 exist.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].job_id, 0);
  EXPECT_EQ(jobs[0].session_id, 7);
  EXPECT_TRUE(jobs[0].ended);
  // The keep-alive was recorded on job 0, and End then marked it ended.
  EXPECT_EQ(jobs[0].keep_alives.size(), 1u);
  EXPECT_EQ(jobs[1].job_id, 1);
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
