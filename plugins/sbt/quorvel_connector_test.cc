#include "plugins/sbt/quorvel_connector.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/trace_file_for_test.h"
#include "plugins/sbt/utf8_util.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::CallRecord;
using loopback_storage::FaultRule;
using loopback_storage::JobRecord;
using loopback_storage::LoopbackStorageServer;
using loopback_storage::ServerOptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kView[] = "view1";
constexpr char kStart[] = "Proxy/StartExternallyTriggeredBackup";
constexpr char kEnd[] = "Proxy/EndExternallyTriggeredBackup";
constexpr char kKeepAlive[] = "Proxy/ExternallyTriggeredKeepAlive";

// Polls `done` every few milliseconds for up to 20 s.
template <typename Done>
bool Eventually(Done done) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class QuorvelConnectorTest : public ::testing::Test {
 protected:
  QuorvelConnectorTest() {
    ServerOptions options;
    options.views = {kView};
    Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    CHECK(server_) << error.ToString();
    settings_.stub.server_port = server_->port();
    settings_.resend_delay_msecs = 5;
    // No timer keep-alive unless a test asks for one.
    settings_.keep_alive_interval_msecs = 600 * 1000;
  }

  QuorvelConnector::Ptr NewConnector(const std::string& view = kView) {
    QuorvelConnector::Ptr connector;
    const Error error = QuorvelConnector::Create(
        "127.0.0.1", view, TlsMaterial(), settings_, &connector);
    CHECK(error.Ok()) << error.ToString();
    connector->SetTag("db1");
    return connector;
  }

  void AddFault(const std::string& method, int64_t call, int64_t times,
                int coordinator_error, const std::string& detail,
                int grpc_status = 0) {
    FaultRule rule;
    rule.set_method(method);
    rule.set_call(call);
    rule.set_times(times);
    rule.set_coordinator_error(coordinator_error);
    rule.set_error_detail(detail);
    rule.set_grpc_status(grpc_status);
    server_->AddFault(rule);
  }

  template <typename Arg>
  std::vector<Arg> Requests(const std::string& method) const {
    std::vector<Arg> requests;
    for (const CallRecord& call : server_->CallsOf(method)) {
      requests.push_back(*call.request_as<Arg>());
    }
    return requests;
  }

  std::unique_ptr<LoopbackStorageServer> server_;
  QuorvelConnectorSettings settings_;
};

TEST_F(QuorvelConnectorTest, StartUpdateEnd) {
  QuorvelConnector::Ptr connector = NewConnector();
  ASSERT_TRUE(connector->StartBackup().Ok());
  ASSERT_EQ(server_->Jobs().size(), 1u);
  JobRecord job = server_->Jobs()[0];
  EXPECT_EQ(connector->GetSnapshotView(), job.snapshot_view_name);
  EXPECT_EQ(connector->job_id(), job.job_id);
  EXPECT_EQ(connector->job_instance_start_time(), job.job_instance_start_time);
  EXPECT_EQ(job.session_id, connector->session_id());
  EXPECT_GT(connector->session_id(), 0);
  EXPECT_EQ(job.tag, "db1");

  EXPECT_TRUE(connector->Update(1, "Wrote file p1 from host1").Ok());
  EXPECT_TRUE(connector->EndBackup(7504, "end of file").Ok());
  job = server_->Jobs()[0];
  ASSERT_EQ(job.keep_alives.size(), 1u);
  EXPECT_EQ(job.keep_alives[0].first, 1);
  EXPECT_EQ(job.keep_alives[0].second, "Wrote file p1 from host1");
  EXPECT_TRUE(job.ended);
  EXPECT_FALSE(job.backup_error);

  const auto start = Requests<ControlStub::StartArg>(kStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_FALSE(start[0].has_base());
  EXPECT_EQ(start[0].job_instance_start_time(), 0);
  EXPECT_EQ(start[0].job_params().client_type(),
            quorvel::api::
                StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams::
                    kSbt);
}

// backup_error is the session's outcome: false for 0 and end of file, and
// only a failed backup's end carries the session's text.
TEST_F(QuorvelConnectorTest, EndCarriesTheSessionOutcome) {
  const struct {
    uint64_t code;
    bool backup_error;
  } kCases[] = {{0, false}, {7504, false}, {7501, true}, {1ULL << 40, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    QuorvelConnector::Ptr connector = NewConnector();
    ASSERT_TRUE(connector->StartBackup().Ok());
    ASSERT_TRUE(connector->EndBackup(c.code, "what went wrong").Ok());
    const auto ends = Requests<ControlStub::EndArg>(kEnd);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().backup_error(), c.backup_error);
    EXPECT_EQ(ends.back().error_msg(),
              c.backup_error ? "what went wrong" : "");
    EXPECT_EQ(ends.back().job_id(), connector->job_id());
  }
}

// Which start failures are sent again, how often, and what the caller gets.
TEST_F(QuorvelConnectorTest, StartRetries) {
  const struct {
    const char* name;
    int coordinator_error;
    int grpc_status;
    const char* detail;
    int64_t times;  // consecutive faulty answers, -1 every one
    int32_t retries;
    ErrorProto::Type type;
    size_t attempts;
  } kCases[] = {
      {"retry", 6, 0, "busy", 2, 5, ErrorProto::kNoError, 3},
      {"rejected until the retries are used up", 14, 0, "rejected", -1, 3,
       ErrorProto::kUnknownError, 4},
      {"incremental run requested", 45, 0,
       "job 7 already has a run requested in Incremental mode", 1, 5,
       ErrorProto::kNoError, 2},
      {"another invalid text", 45, 0, "bad view", 1, 5, ErrorProto::kInvalid,
       1},
      {"non-existent", 5, 0, "no such view", 1, 5, ErrorProto::kNotFound, 1},
      {"transport failure", 0, 14, "", 1, 5, ErrorProto::kNoError, 2},
      {"no retries", 6, 0, "busy", -1, 0, ErrorProto::kRetry, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t first_call = server_->CallsOf(kStart).size() + 1;
    AddFault(kStart, first_call, c.times, c.coordinator_error, c.detail,
             c.grpc_status);
    settings_.num_job_retries = c.retries;
    QuorvelConnector::Ptr connector = NewConnector();
    const Error error = connector->StartBackup();
    EXPECT_EQ(error.type(), c.type) << error.ToString();
    if (c.type != ErrorProto::kNoError && c.coordinator_error != 0) {
      EXPECT_EQ(error.error_msg(), c.detail);
    }
    const auto starts = Requests<ControlStub::StartArg>(kStart);
    EXPECT_EQ(starts.size() - (first_call - 1), c.attempts);
    EXPECT_EQ(!connector->GetSnapshotView().empty(), error.Ok());
    EXPECT_EQ(connector->job_id() != 0, error.Ok());
    for (size_t i = first_call - 1; i < starts.size(); ++i) {
      // Error replies from the table carry no start time.
      EXPECT_EQ(starts[i].job_instance_start_time(), 0);
      EXPECT_EQ(starts[i].session_id(), connector->session_id());
    }
    server_->faults()->ClearRules();
  }
}

// The reply to a start is lost after the job was made: the re-sent start
// finds that job, so there is still one.
TEST_F(QuorvelConnectorTest, LostStartReplyGivesOneJob) {
  FaultRule rule;
  rule.set_method(kStart);
  rule.set_call(1);
  rule.set_after_operation(true);
  rule.set_grpc_status(14);
  server_->AddFault(rule);
  QuorvelConnector::Ptr connector = NewConnector();
  ASSERT_TRUE(connector->StartBackup().Ok());
  EXPECT_EQ(server_->CallsOf(kStart).size(), 2u);
  ASSERT_EQ(server_->Jobs().size(), 1u);
  EXPECT_EQ(connector->job_id(), server_->Jobs()[0].job_id);
}

// An error reply that carries the run's start time, then a transport
// failure with an empty reply: the third attempt still carries that time.
TEST_F(QuorvelConnectorTest, StartTimeKeptAcrossTransportFailure) {
  FaultRule rule;
  rule.set_method(kStart);
  rule.set_call(1);
  rule.set_after_operation(true);
  rule.set_coordinator_error(6);
  rule.set_keep_start_time(true);
  server_->AddFault(rule);
  AddFault(kStart, 2, 1, 0, "", /*grpc_status=*/14);
  QuorvelConnector::Ptr connector = NewConnector();
  ASSERT_TRUE(connector->StartBackup().Ok());
  ASSERT_EQ(server_->Jobs().size(), 1u);
  const int64_t start_time = server_->Jobs()[0].job_instance_start_time;
  ASSERT_NE(start_time, 0);
  const auto starts = Requests<ControlStub::StartArg>(kStart);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].job_instance_start_time(), 0);
  EXPECT_EQ(starts[1].job_instance_start_time(), start_time);
  EXPECT_EQ(starts[2].job_instance_start_time(), start_time);
}

// A start whose caller's wait ran out while the coordinator held its send
// (having started the run): the late answer's run is ended at once as
// failed, and the start is not sent again.
TEST_F(QuorvelConnectorTest, GivenUpStartsRunIsEnded) {
  TraceFileForTest trace;
  settings_.call_wait_cap_msecs = 200;
  FaultRule held;
  held.set_method(kStart);
  held.set_call(1);
  held.set_after_operation(true);
  held.set_hold(true);
  server_->AddFault(held);
  QuorvelConnector::Ptr connector = NewConnector();
  Error error;
  std::thread starting([&] { error = connector->StartBackup(); });
  // Released once the wait has run out and given the call up.
  EXPECT_TRUE(Eventually([&] {
    return trace.Contents().find(
               "No answer from the coordinator within 200 ms") !=
           std::string::npos;
  }));
  server_->ReleaseHeld();
  starting.join();
  EXPECT_EQ(error.type(), ErrorProto::kTimeout) << error.ToString();
  EXPECT_EQ(server_->CallsOf(kStart).size(), 1u);
  ASSERT_EQ(server_->Jobs().size(), 1u);
  const JobRecord job = server_->Jobs()[0];
  EXPECT_TRUE(job.ended);
  EXPECT_TRUE(job.backup_error);
  const auto ends = Requests<ControlStub::EndArg>(kEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].job_id(), job.job_id);
  EXPECT_EQ(ends[0].error_msg(),
            "The session stopped waiting for the start of the job");
  EXPECT_EQ(connector->job_id(), 0);
  EXPECT_TRUE(connector->GetSnapshotView().empty());
}

// A start refused for now after its caller's wait ran out is not sent
// again: neither when the refusal comes after the give-up (the send held
// until the wait's end is traced), nor when its re-send is still waiting
// out its pause (a pause far longer than the wait). StartBackup returns
// once the answer at hand has been handed on.
TEST_F(QuorvelConnectorTest, GivenUpStartIsNotSentAgain) {
  struct Row {
    const char* what;
    bool held_until_given_up;
    int32_t pause_msecs;
  };
  const Row rows[] = {
      {"refused after the give-up", true, 5},
      {"re-send due after the give-up", false, 3000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TraceFileForTest trace;
    settings_.call_wait_cap_msecs = 200;
    settings_.resend_delay_msecs = row.pause_msecs;
    server_->faults()->ClearRules();
    server_->ClearCalls();
    FaultRule busy;
    busy.set_method(kStart);
    busy.set_call(server_->faults()->Received(kStart) + 1);
    busy.set_times(-1);
    busy.set_coordinator_error(6);
    busy.set_error_detail("busy");
    busy.set_hold(row.held_until_given_up);
    server_->AddFault(busy);
    QuorvelConnector::Ptr connector = NewConnector();
    Error error;
    std::thread starting([&] { error = connector->StartBackup(); });
    if (row.held_until_given_up) {
      EXPECT_TRUE(Eventually([&] {
        return trace.Contents().find(
                   "No answer from the coordinator within 200 ms") !=
               std::string::npos;
      }));
      server_->ReleaseHeld();
    }
    starting.join();
    EXPECT_EQ(error.type(), ErrorProto::kTimeout) << error.ToString();
    EXPECT_EQ(server_->CallsOf(kStart).size(), 1u);
    EXPECT_TRUE(server_->Jobs().empty());
  }
}

// The snapshot view becomes a path below the export: anything but one
// plain name fails the start, and the job it started is ended as failed.
TEST_F(QuorvelConnectorTest, SnapshotViewNameMustBeOneName) {
  const struct {
    const char* name;
    std::string snapshot;
    bool ok;
  } kCases[] = {
      {"empty", "", false},
      {"slash", "/", false},
      {"parent", "..", false},
      {"self", ".", false},
      {"two components", "a/b", false},
      {"control character", std::string("snap\x01", 5), false},
      {"plain name", "snap_1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultRule rule;
    rule.set_method(kStart);
    rule.set_call(server_->CallsOf(kStart).size() + 1);
    rule.set_snapshot_view_name(c.snapshot);
    server_->AddFault(rule);
    QuorvelConnector::Ptr connector = NewConnector();
    const Error error = connector->StartBackup();
    EXPECT_EQ(error.Ok(), c.ok) << error.ToString();
    const JobRecord job = server_->Jobs().back();
    if (c.ok) {
      EXPECT_EQ(connector->GetSnapshotView(), c.snapshot);
      EXPECT_FALSE(job.ended);
    } else {
      EXPECT_EQ(error.type(), ErrorProto::kInvalid);
      EXPECT_THAT(error.error_msg(), HasSubstr("snapshot view"));
      EXPECT_TRUE(connector->GetSnapshotView().empty());
      EXPECT_EQ(connector->job_id(), 0);
      EXPECT_TRUE(job.ended);
      EXPECT_TRUE(job.backup_error);
      EXPECT_THAT(job.error_msg, HasSubstr("snapshot view"));
    }
    EXPECT_EQ(server_->CallsOf(kStart).size(),
              static_cast<size_t>(rule.call()));
  }
}

// Outside text reaches the coordinator as valid UTF-8, so the first
// attempt of each call is taken.
TEST_F(QuorvelConnectorTest, OutsideTextIsSentAsValidUtf8) {
  settings_.catalog_view = "cat\xff";
  QuorvelConnector::Ptr connector = NewConnector("view1");
  connector->SetTag("db\xc3");
  ASSERT_TRUE(connector->StartBackup().Ok());
  ASSERT_TRUE(connector->Update(1, "Wrote file p\xfe\xff").Ok());
  ASSERT_TRUE(connector->EndBackup(7501, "failed: \xe2\x82").Ok());
  EXPECT_EQ(server_->CallsOf(kStart).size(), 1u);
  EXPECT_EQ(server_->CallsOf(kKeepAlive).size(), 1u);
  EXPECT_EQ(server_->CallsOf(kEnd).size(), 1u);
  const JobRecord job = server_->Jobs()[0];
  EXPECT_EQ(job.tag, ToValidUtf8("db\xc3"));
  EXPECT_EQ(job.catalog_view, ToValidUtf8("cat\xff"));
  ASSERT_EQ(job.keep_alives.size(), 1u);
  EXPECT_EQ(job.keep_alives[0].second, ToValidUtf8("Wrote file p\xfe\xff"));
  EXPECT_EQ(job.error_msg, ToValidUtf8("failed: \xe2\x82"));
}

// Keep-alive and end failures: kRetry is sent again, anything else is not,
// and the caller's text names the view and the request.
TEST_F(QuorvelConnectorTest, UpdateAndEndFailures) {
  settings_.num_rpc_retries = 2;
  QuorvelConnector::Ptr connector = NewConnector();
  ASSERT_TRUE(connector->StartBackup().Ok());

  AddFault(kKeepAlive, 1, 1, 6, "busy");
  EXPECT_TRUE(connector->Update(1, "a").Ok());
  EXPECT_EQ(server_->CallsOf(kKeepAlive).size(), 2u);

  AddFault(kKeepAlive, 3, 1, 45, "refused");
  Error error = connector->Update(1, "b");
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_THAT(error.error_msg(),
              StartsWith("Error in updating job for the view: view1, arg: "));
  EXPECT_THAT(error.error_msg(), HasSubstr("refused"));
  EXPECT_EQ(server_->CallsOf(kKeepAlive).size(), 3u);

  AddFault(kEnd, 1, -1, 6, "busy");
  error = connector->EndBackup(0, "");
  EXPECT_EQ(error.type(), ErrorProto::kRetry);
  EXPECT_THAT(error.error_msg(),
              StartsWith("Error in ending job for the view: view1, arg: "));
  EXPECT_EQ(server_->CallsOf(kEnd).size(), 3u);
}

// Timer keep-alives: verbose 0, no message, the connector's own ids and
// its current tag.
TEST_F(QuorvelConnectorTest, TimerKeepAlives) {
  settings_.keep_alive_interval_msecs = 10;
  QuorvelConnector::Ptr connector = NewConnector();
  ASSERT_TRUE(connector->StartBackup().Ok());
  ASSERT_TRUE(Eventually([&] { return server_->CallsOf(kKeepAlive).size() >= 2; }));
  connector->SetTag("db2");
  const size_t before = server_->CallsOf(kKeepAlive).size();
  ASSERT_TRUE(Eventually(
      [&] { return server_->CallsOf(kKeepAlive).size() >= before + 2; }));
  connector.reset();
  const auto keep_alives = Requests<ControlStub::KeepAliveArg>(kKeepAlive);
  const JobRecord job = server_->Jobs()[0];
  for (const auto& arg : keep_alives) {
    EXPECT_EQ(arg.verbose(), 0);
    EXPECT_FALSE(arg.has_base());
    EXPECT_EQ(arg.msg(), "");
    EXPECT_EQ(arg.session_id(), job.session_id);
    EXPECT_EQ(arg.job_id(), job.job_id);
    EXPECT_EQ(arg.job_instance_start_time(), job.job_instance_start_time);
  }
  EXPECT_EQ(keep_alives.front().tag(), "db1");
  EXPECT_EQ(keep_alives.back().tag(), "db2");
}

// No keep-alive before the interval has passed, none after a failed start.
// Each connector then ends its job with an end the coordinator refuses
// once, which is sent again after the re-send pause: the re-send waits on
// the connector's one worker as the keep-alive timer does, and runs after
// every timer due before it. A keep-alive armed by the start to go sooner
// than the pause (at once, say), or armed by the failed start, would be
// sent on that channel before the end's re-send, which the coordinator has
// answered when EndBackup returns.
TEST_F(QuorvelConnectorTest, NoKeepAliveBeforeTheIntervalOrWithoutAJob) {
  // Far shorter than the fixture's keep-alive interval, far longer than
  // the failed connector's.
  settings_.resend_delay_msecs = 100;
  QuorvelConnector::Ptr started = NewConnector();
  ASSERT_TRUE(started->StartBackup().Ok());
  settings_.keep_alive_interval_msecs = 1;
  settings_.num_job_retries = 0;
  AddFault(kStart, 2, 1, 5, "no view");
  QuorvelConnector::Ptr failed = NewConnector();
  EXPECT_FALSE(failed->StartBackup().Ok());
  AddFault(kEnd, 1, 1, 6, "busy");
  AddFault(kEnd, 3, 1, 6, "busy");
  EXPECT_TRUE(started->EndBackup(0, "").Ok());
  ASSERT_EQ(server_->faults()->Received(kEnd), 2);
  // A connector without a job ends none: whatever the answer, it comes
  // after the re-send.
  failed->EndBackup(0, "");
  ASSERT_GE(server_->faults()->Received(kEnd), 4);
  EXPECT_EQ(server_->faults()->Received(kKeepAlive), 0);
  started.reset();
  failed.reset();
  EXPECT_EQ(server_->faults()->Received(kKeepAlive), 0);
}

// A keep-alive the coordinator holds does not hold Update, EndBackup or the
// destruction: they go on while it waits, and the destruction cancels it.
TEST_F(QuorvelConnectorTest, HeldKeepAliveHoldsNothing) {
  settings_.keep_alive_interval_msecs = 5;
  QuorvelConnector::Ptr connector = NewConnector();
  FaultRule rule;
  rule.set_method(kKeepAlive);
  rule.set_call(1);
  rule.set_hold(true);
  server_->AddFault(rule);
  ASSERT_TRUE(connector->StartBackup().Ok());
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(20)));
  EXPECT_TRUE(connector->Update(1, "Wrote file p1").Ok());
  EXPECT_TRUE(connector->EndBackup(0, "").Ok());
  connector.reset();
  EXPECT_TRUE(server_->Jobs()[0].ended);
  server_->ReleaseHeld();
}

// Timer keep-alives, re-sent ones among them, race the session's Update,
// EndBackup, tag changes and the destruction.
TEST_F(QuorvelConnectorTest, KeepAliveStress) {
  settings_.keep_alive_interval_msecs = 1;
  // Update shares the keep-alive's method, and the timer's keep-alives may
  // take the calls between two sends of an Update: with few re-sends, a
  // loaded machine can line every send of one Update up with a refused
  // call. With this many, every call of the test ends answered.
  settings_.num_rpc_retries = 100;
  settings_.resend_delay_msecs = 1;
  // Every third keep-alive is answered kRetry, so re-sends are in flight.
  for (int64_t call = 1; call < 3000; call += 3) {
    AddFault(kKeepAlive, call, 1, 6, "busy");
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    QuorvelConnector::Ptr connector = NewConnector();
    ASSERT_TRUE(connector->StartBackup().Ok());
    std::atomic<bool> stop{false};
    std::thread tagger([&] {
      int i = 0;
      while (!stop.load()) connector->SetTag("db" + std::to_string(i++ % 7));
    });
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(connector->Update(1, "Wrote file p" + std::to_string(i)).Ok());
    }
    EXPECT_TRUE(connector->EndBackup(round % 2 == 0 ? 0 : 7501, "x").Ok());
    if (round % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    }
    stop.store(true);
    tagger.join();
    connector.reset();
  }
  for (const JobRecord& job : server_->Jobs()) EXPECT_TRUE(job.ended);
}

// Connectors made back to back (parallel channels) get session ids of
// their own, so their starts never name each other's job.
TEST_F(QuorvelConnectorTest, SessionIdsDiffer) {
  std::set<int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.insert(NewConnector()->session_id());
  EXPECT_EQ(ids.size(), 20u);
}

// The session copies its flags once; the pause follows the process's
// re-send setting.
TEST(QuorvelConnectorSettingsTest, FromFlags) {
  gflags::FlagSaver saver;
  FLAGS_sbt_num_quorvel_job_retries = 4;
  FLAGS_sbt_num_rpc_retries = 2;
  FLAGS_sbt_quorvel_keep_alive_seconds = 3;
  FLAGS_sbt_disable_ddw_portal_to_quorvel_forwarder = true;
  FLAGS_sbt_quorvel_server_port = 21001;
  FLAGS_sbt_grpc_client_timeout_msecs = 700;
  ASSERT_FALSE(
      gflags::SetCommandLineOption("catalog_view", "cat1").empty());
  const QuorvelConnectorSettings settings = QuorvelConnectorSettingsFromFlags();
  EXPECT_EQ(settings.num_job_retries, 4);
  EXPECT_EQ(settings.num_rpc_retries, 2);
  EXPECT_EQ(settings.keep_alive_interval_msecs, 3000);
  // No flag sets the pause: the system's, which a session replaces with
  // its environment's (session_env.h).
  EXPECT_EQ(settings.resend_delay_msecs, kDefaultStorageResendDelayMsecs);
  EXPECT_EQ(settings.catalog_view, "cat1");
  EXPECT_TRUE(settings.stub.disable_forwarder);
  EXPECT_EQ(settings.stub.quorvel_server_port, 21001);
  EXPECT_EQ(settings.stub.client_timeout_msecs, 700);
  EXPECT_EQ(settings.stub.server_port, FLAGS_sbt_server_port);
  EXPECT_EQ(settings.stub.secure_server_port, FLAGS_sbt_secure_server_port);
}

TEST_F(QuorvelConnectorTest, BadTlsMaterialFailsAtCreation) {
  QuorvelConnector::Ptr connector;
  const Error error = QuorvelConnector::Create(
      "127.0.0.1", kView, {"not a certificate", "", "", "name"}, settings_,
      &connector);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(connector, nullptr);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
