#include "plugins/sbt/quorvel_connector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/flag_util.h"
#include "open_util/base/string_util.h"
#include "open_util/base/unique_id.h"
#include "open_util/thread/worker_mark.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/utf8_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using quorvel::api::StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams;

// The start error text the coordinator gives while an earlier incremental
// run is still being requested; that start may succeed later.
constexpr char kIncrementalRunRequested[] =
    "already has a run requested in Incremental mode";

// A positive 64-bit number, new for every connector: two sessions (of one
// process or of two) that shared a session id would share a job.
int64_t NewSessionId() { return NewPositiveUniqueId(); }

// The text of the end of a run whose start the session gave up.
constexpr char kStartGivenUp[] =
    "The session stopped waiting for the start of the job";

// The last answer `done` gets after a call by `plan` for `view` ended with
// `error` and `result`: traced, and for the end and keep-alive with the
// composed failure text.
template <typename Plan, typename Arg, typename Result>
void Complete(const Plan& plan, const std::string& view, const Arg& arg,
              const ControlStub::Callback<Result>& done, Error error,
              std::shared_ptr<Result> result) {
  if (error.Ok()) {
    const std::string result_text = result->ShortDebugString();
    SBT_TRACE_INFO("%s%s", plan.result_line, OwnText(result_text));
  } else {
    const std::string arg_text = arg.ShortDebugString();
    if (plan.compose_failure) {
      error =
          Error(error.type(), plan.failure_line + view + ", arg: " + arg_text +
                                  ", error: " + error.ToString());
      result = std::make_shared<Result>();
    } else {
      SBT_TRACE_INFO("%s%s, arg: %s, error: %s", plan.failure_line,
                     view.c_str(), OwnText(arg_text), error.ToString().c_str());
    }
  }
  done(std::move(error), std::move(result));
}

}  // namespace

// The final answer of one call, handed from the worker to the waiter; it
// may come after the waiter gave the call up.
template <typename Result>
struct QuorvelConnector::Answer {
  std::mutex mu;
  std::condition_variable arrived;
  bool done = false;  // guarded by mu, as are the three below
  Error error;
  std::shared_ptr<Result> result;
  // The waiter gave the call up before its answer came.
  bool given_up = false;

  void Set(Error got_error, std::shared_ptr<Result> got_result) {
    {
      std::lock_guard<std::mutex> lock(mu);
      error = std::move(got_error);
      result = std::move(got_result);
      done = true;
    }
    arrived.notify_all();
  }

  // Waits at most `msecs` for the answer; whether it came.
  bool WaitFor(int64_t msecs) {
    thread::DCheckNotOnWorker("QuorvelConnector's wait for an answer");
    std::unique_lock<std::mutex> lock(mu);
    return arrived.wait_for(lock, std::chrono::milliseconds(msecs),
                            [this] { return done; });
  }
};

// How one of the three calls is sent, retried and reported.
template <typename Arg, typename Result>
struct QuorvelConnector::CallPlan {
  // Trace line prefixes: each attempt's request, each re-send, a success.
  const char* arg_line;
  const char* retry_line;
  const char* result_line;
  // The failure text's start, followed by the view, the request and the
  // error. With compose_failure the caller's error carries that text (its
  // type unchanged); otherwise the text is only traced.
  const char* failure_line;
  bool compose_failure;
  std::function<void(ControlStub*, std::shared_ptr<const Arg>,
                     Callback<Result>)>
      send;
  std::function<bool(const Error&)> retryable;
  // The request of the next attempt after `failed` answered the last one;
  // null: the same request.
  std::function<std::shared_ptr<const Arg>(std::shared_ptr<const Arg>,
                                           const Result& failed)>
      next_arg;
  // The settings member that holds the call's re-send count.
  int32_t QuorvelConnectorSettings::*resends;
};

QuorvelConnectorSettings QuorvelConnectorSettingsFromFlags() {
  QuorvelConnectorSettings settings;
  settings.stub = ControlStubSettingsFromFlags();
  settings.num_job_retries = FLAGS_sbt_num_quorvel_job_retries;
  settings.num_rpc_retries = FLAGS_sbt_num_rpc_retries;
  // The flag's validator keeps it within 1 to 3600 s; a plain assignment
  // is not checked, so clamp here as well.
  settings.keep_alive_interval_msecs =
      std::min(std::max(FLAGS_sbt_quorvel_keep_alive_seconds, 1), 3600) *
      1000;
  settings.catalog_view = GetStringFlag("catalog_view");
  return settings;
}

QuorvelConnector::QuorvelConnector(const std::string& data_view,
                                   const QuorvelConnectorSettings& settings,
                                   std::shared_ptr<thread::EventDriver> ed)
    : data_view_(data_view),
      settings_(settings),
      session_id_(NewSessionId()),
      ed_(std::move(ed)) {}

Error QuorvelConnector::Create(const std::string& vip,
                               const std::string& data_view,
                               const TlsMaterial& tls,
                               const QuorvelConnectorSettings& settings,
                               Ptr* connector) {
  CHECK(connector);
  std::shared_ptr<thread::EventDriver> ed;
  Error error = thread::EventDriver::Create(1, "", 1, &ed, settings.budgets);
  if (!error.Ok()) {
    SBT_TRACE_ERROR(
        "Unable to start the coordinator connector for the view: "
        "%s, error: %s",
        data_view.c_str(), error.ToString().c_str());
    return error;
  }
  // The constructor is private; make_shared cannot reach it.
  Ptr made(new QuorvelConnector(data_view, settings, std::move(ed)));
  error = ControlStub::Create(vip, made->ed_, tls, settings.stub, &made->stub_);
  if (!error.Ok()) {
    SBT_TRACE_ERROR("Unable to connect to the coordinator for the view: %s, "
                    "error: %s",
                    data_view.c_str(), error.ToString().c_str());
    return error;
  }
  *connector = std::move(made);
  return Error();
}

QuorvelConnector::~QuorvelConnector() {
  CHECK(!ed_->IsWorkerThread(thread::ThreadId::Self()))
      << "a connector must not be destroyed on its own event driver";
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // The stub goes first: its channel cancels the calls in flight and never
  // calls back; then the event driver, whose pending timers and re-sends
  // are muted. A call context the channel handed to the event driver
  // before it shut down is deleted there, and with it its reference to the
  // gRPC channel (released inside gRPC, where ThreadSanitizer does not
  // look): the channel is held here until the worker has been joined, so
  // that its last reference goes on this thread, after the worker's.
  // (A connector whose creation failed has no stub.)
  std::shared_ptr<grpc::Channel> channel =
      stub_ ? stub_->channel() : nullptr;
  stub_.reset();
  ed_.reset();
}

void QuorvelConnector::SetTag(const std::string& tag) {
  std::string valid = ToValidUtf8(tag);
  std::lock_guard<std::mutex> lock(mu_);
  tag_ = std::move(valid);
}

int64_t QuorvelConnector::job_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return job_id_;
}

int64_t QuorvelConnector::job_instance_start_time() const {
  std::lock_guard<std::mutex> lock(mu_);
  return job_instance_start_time_;
}

template <typename Arg, typename Result>
ResendPolicy QuorvelConnector::Policy(const CallPlan<Arg, Result>& plan) const {
  ResendPolicy policy;
  policy.refused_resends = settings_.*(plan.resends);
  policy.pause_msecs = settings_.resend_delay_msecs;
  // Negative: the generated client's deadline, the storage calls' default.
  policy.send_msecs = settings_.stub.client_timeout_msecs;
  policy.wait_cap_msecs = settings_.call_wait_cap_msecs;
  return policy;
}

template <typename Arg, typename Result>
void QuorvelConnector::Send(std::shared_ptr<const CallPlan<Arg, Result>> plan,
                            std::shared_ptr<const Arg> arg,
                            Callback<Result> done, ResendRule rule,
                            int32_t retries_left) {
  // Protobuf's text form escapes the values it shows: it goes in as it is.
  const std::string arg_text = arg->ShortDebugString();
  SBT_TRACE_INFO("%s%s", plan->arg_line, OwnText(arg_text));
  Callback<Result> handler = [this, plan, arg, done, rule, retries_left](
                                 Error error, std::shared_ptr<Result> result) {
    if (retries_left > 0 && plan->retryable(error) && rule.AllowResend()) {
      SBT_TRACE_INFO("%s%s. Retries left: %d", plan->retry_line,
                     error.ToString().c_str(), retries_left);
      std::shared_ptr<const Arg> next =
          plan->next_arg ? plan->next_arg(arg, *result) : arg;
      // Refers to the connector without holding it: muted once its
      // destruction begins. A re-send that comes due after its caller gave
      // the call up hands on the answer at hand instead.
      std::function<void()> resend = [this, plan, next, done, rule,
                                      retries_left, error, result] {
        if (!rule.AllowSendNow()) {
          Complete(*plan, data_view_, *next, done, error, result);
          return;
        }
        Send(plan, next, done, rule, retries_left - 1);
      };
      callback_muter_.Wrap(&resend);
      ed_->Add(std::move(resend), rule.PauseMsecs());
      return;
    }
    Complete(*plan, data_view_, *arg, done, std::move(error),
             std::move(result));
  };
  callback_muter_.Wrap(&handler);
  plan->send(stub_.get(), std::move(arg), std::move(handler));
}

template <typename Arg, typename Result>
Error QuorvelConnector::SendAndWait(
    std::shared_ptr<const CallPlan<Arg, Result>> plan,
    std::shared_ptr<const Arg> arg,
    const std::shared_ptr<Answer<Result>>& answer) {
  const ResendPolicy policy = Policy(*plan);
  const int64_t wait_msecs = policy.WaitMsecs();
  // Set when the wait runs out: the call is not sent again.
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  Send(std::move(plan), std::move(arg),
       Callback<Result>([answer](Error error, std::shared_ptr<Result> got) {
         answer->Set(std::move(error), std::move(got));
       }),
       ResendRule{policy, {given_up}, 0}, policy.refused_resends);
  if (!answer->WaitFor(wait_msecs)) {
    given_up->store(true);
    {
      std::lock_guard<std::mutex> lock(answer->mu);
      answer->given_up = true;
    }
    Error timeout(
        ErrorProto::kTimeout,
        StringPrintf("No answer from the coordinator within %ld ms (server %s)",
                     static_cast<long>(wait_msecs), stub_->server().c_str()));
    SBT_TRACE_ERROR("%s", timeout.error_msg().c_str());
    return timeout;
  }
  std::lock_guard<std::mutex> lock(answer->mu);
  return answer->error;
}

void QuorvelConnector::SettleGivenUpStart(
    const std::shared_ptr<Answer<ControlStub::StartResult>>& answer) {
  // A send still out may yet start a run: its answer comes within its
  // deadline; a re-send that was waiting for its pause hands on the answer
  // before it, unsent, once the pause is over.
  if (!answer->WaitFor(Policy(*StartPlan()).SettleMsecs())) {
    SBT_TRACE_ERROR(
        "The coordinator may have started a job for the view: %s that this "
        "session does not end: no answer to its start",
        data_view_.c_str());
    return;
  }
  std::shared_ptr<ControlStub::StartResult> started;
  {
    std::lock_guard<std::mutex> lock(answer->mu);
    if (!answer->error.Ok()) return;
    started = answer->result;
  }
  // A run nobody will write into: end it as failed.
  const Error ended =
      SendEnd(MakeEndArg(started->job_id(), started->job_instance_start_time(),
                         /*backup_error=*/true, kStartGivenUp));
  if (!ended.Ok()) SBT_TRACE_ERROR("%s", ended.error_msg().c_str());
}

std::shared_ptr<const QuorvelConnector::CallPlan<ControlStub::StartArg,
                                                 ControlStub::StartResult>>
QuorvelConnector::StartPlan() {
  using Arg = ControlStub::StartArg;
  using Result = ControlStub::StartResult;
  static const auto* const plan = new std::shared_ptr<const CallPlan<Arg, Result>>(
      new CallPlan<Arg, Result>{
          "Start job arg: ", "Retry starting job, error: ",
          "Start job result: ", "Error in starting job for the view: ",
          /*compose_failure=*/false,
          [](ControlStub* stub, std::shared_ptr<const Arg> arg,
             Callback<Result> done) {
            stub->StartExternallyTriggeredBackup(std::move(arg),
                                                 std::move(done));
          },
          [](const Error& error) {
            return error.type() == ErrorProto::kRetry ||
                   error.type() == ErrorProto::kUnknownError ||
                   (error.type() == ErrorProto::kInvalid &&
                    error.ToString().find(kIncrementalRunRequested) !=
                        std::string::npos);
          },
          // A transport failure leaves an empty reply: the start time
          // received earlier stays, so the coordinator resumes that run.
          [](std::shared_ptr<const Arg> arg,
             const Result& failed) -> std::shared_ptr<const Arg> {
            if (failed.job_instance_start_time() == 0) return arg;
            auto next = std::make_shared<Arg>(*arg);
            next->set_job_instance_start_time(failed.job_instance_start_time());
            return next;
          },
          &QuorvelConnectorSettings::num_job_retries});
  return *plan;
}

std::shared_ptr<const QuorvelConnector::CallPlan<ControlStub::EndArg,
                                                 ControlStub::EndResult>>
QuorvelConnector::EndPlan() {
  using Arg = ControlStub::EndArg;
  using Result = ControlStub::EndResult;
  static const auto* const plan = new std::shared_ptr<const CallPlan<Arg, Result>>(
      new CallPlan<Arg, Result>{
              "End job arg: ", "Retry sending end job request, error: ",
              "End job result: ", "Error in ending job for the view: ",
              /*compose_failure=*/true,
              [](ControlStub* stub, std::shared_ptr<const Arg> arg,
                 Callback<Result> done) {
                stub->EndExternallyTriggeredBackup(std::move(arg),
                                                   std::move(done));
              },
              [](const Error& error) {
                return error.type() == ErrorProto::kRetry;
              },
              nullptr, &QuorvelConnectorSettings::num_rpc_retries});
  return *plan;
}

std::shared_ptr<const QuorvelConnector::CallPlan<
    ControlStub::KeepAliveArg, ControlStub::KeepAliveResult>>
QuorvelConnector::KeepAlivePlan() {
  using Arg = ControlStub::KeepAliveArg;
  using Result = ControlStub::KeepAliveResult;
  static const auto* const plan = new std::shared_ptr<const CallPlan<Arg, Result>>(
      new CallPlan<Arg, Result>{
              "Update job arg: ", "Retry sending keep alive request, error: ",
              "Update job result: ", "Error in updating job for the view: ",
              /*compose_failure=*/true,
              [](ControlStub* stub, std::shared_ptr<const Arg> arg,
                 Callback<Result> done) {
                stub->ExternallyTriggeredKeepAlive(std::move(arg),
                                                   std::move(done));
              },
              [](const Error& error) {
                return error.type() == ErrorProto::kRetry;
              },
              nullptr, &QuorvelConnectorSettings::num_rpc_retries});
  return *plan;
}

std::shared_ptr<ControlStub::KeepAliveArg> QuorvelConnector::MakeKeepAliveArg(
    int32_t verbose, const std::string& msg) const {
  auto arg = std::make_shared<ControlStub::KeepAliveArg>();
  arg->set_session_id(session_id_);
  arg->set_verbose(verbose);
  arg->set_msg(ToValidUtf8(msg));
  std::lock_guard<std::mutex> lock(mu_);
  arg->set_job_id(job_id_);
  arg->set_tag(tag_);
  arg->set_job_instance_start_time(job_instance_start_time_);
  return arg;
}

std::shared_ptr<ControlStub::EndArg> QuorvelConnector::MakeEndArg(
    int64_t job_id, int64_t start_time, bool backup_error,
    const std::string& error_msg) const {
  auto arg = std::make_shared<ControlStub::EndArg>();
  arg->set_session_id(session_id_);
  arg->set_job_id(job_id);
  arg->set_job_instance_start_time(start_time);
  arg->set_backup_error(backup_error);
  arg->set_error_msg(ToValidUtf8(error_msg));
  std::lock_guard<std::mutex> lock(mu_);
  arg->set_tag(tag_);
  return arg;
}

Error QuorvelConnector::SendEnd(std::shared_ptr<const ControlStub::EndArg> arg) {
  return SendAndWait(EndPlan(), std::move(arg),
                     std::make_shared<Answer<ControlStub::EndResult>>());
}

Error QuorvelConnector::StartBackup() {
  auto arg = std::make_shared<ControlStub::StartArg>();
  arg->set_session_id(session_id_);
  arg->set_view_name(ToValidUtf8(data_view_));
  {
    std::lock_guard<std::mutex> lock(mu_);
    arg->set_tag(tag_);
    arg->set_job_instance_start_time(job_instance_start_time_);
  }
  auto* params = arg->mutable_job_params();
  params->set_client_type(
      StartExternallyTriggeredBackupArg_ExternallyTriggeredJobParams::kSbt);
  params->mutable_sbt_params()->set_catalog_view(
      ToValidUtf8(settings_.catalog_view));

  const auto answer = std::make_shared<Answer<ControlStub::StartResult>>();
  Error error = SendAndWait(
      StartPlan(), std::shared_ptr<const ControlStub::StartArg>(arg), answer);
  std::shared_ptr<ControlStub::StartResult> result;
  bool given_up = false;
  {
    std::lock_guard<std::mutex> lock(answer->mu);
    given_up = answer->given_up;
    result = answer->result;
  }
  // The wait ran out: a start still out may start a run.
  if (given_up) SettleGivenUpStart(answer);
  if (error.Ok()) {
    // The name becomes a path below the export: anything but one plain
    // name would point the session's data at another view or at the root.
    const Error name = ValidateNameComponent(result->snapshot_view_name(),
                                             "snapshot view name");
    if (!name.Ok()) {
      error = Error(ErrorProto::kInvalid,
                    "The coordinator named an unusable snapshot view: " +
                        name.error_msg());
      // That reply started a job nobody will write into: end it as failed.
      const Error ended = SendEnd(MakeEndArg(
          result->job_id(), result->job_instance_start_time(),
          /*backup_error=*/true, error.error_msg()));
      if (!ended.Ok()) SBT_TRACE_ERROR("%s", ended.error_msg().c_str());
    }
  }
  if (!error.Ok()) {
    SBT_TRACE_ERROR("Unable to start job for the view: %s, error: %s",
                    data_view_.c_str(), error.ToString().c_str());
    return error;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_id_ = result->job_id();
    job_instance_start_time_ = result->job_instance_start_time();
  }
  snapshot_view_ = result->snapshot_view_name();
  ArmKeepAlive();
  SBT_TRACE_INFO("Started job for the view: %s", data_view_.c_str());
  return Error();
}

Error QuorvelConnector::Update(int32_t verbose, const std::string& msg) {
  const Error error =
      SendAndWait(KeepAlivePlan(),
                  std::shared_ptr<const ControlStub::KeepAliveArg>(
                      MakeKeepAliveArg(verbose, msg)),
                  std::make_shared<Answer<ControlStub::KeepAliveResult>>());
  SBT_TRACE_INFO("Sent keep alive message for the view: %s",
                 data_view_.c_str());
  return error;
}

Error QuorvelConnector::EndBackup(uint64_t error_code,
                                  const std::string& error_msg) {
  int64_t job_id = 0;
  int64_t start_time = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_id = job_id_;
    start_time = job_instance_start_time_;
  }
  const bool backup_error =
      error_code != 0 && error_code != kSbtEndOfFileCode;
  // The coordinator's record shows the text as the job's failure: a job
  // that did not fail carries none, whatever text the session kept.
  const Error error = SendEnd(MakeEndArg(job_id, start_time, backup_error,
                                         backup_error ? error_msg : ""));
  SBT_TRACE_INFO("Ended job for the view: %s", data_view_.c_str());
  return error;
}

void QuorvelConnector::ArmKeepAlive() {
  // Refers to the connector without holding it: muted once its destruction
  // begins, so a timer that fires later does nothing.
  std::function<void()> tick = [this] { KeepAlive(); };
  callback_muter_.Wrap(&tick);
  ed_->Add(std::move(tick), settings_.keep_alive_interval_msecs);
}

void QuorvelConnector::KeepAlive() {
  // Sent without waiting: the worker stays free for the replies of the
  // session's own calls. The next one is armed when this one is done,
  // whatever its outcome. Nobody waits for it, so nobody gives it up: its
  // re-sends end with the connector.
  const auto plan = KeepAlivePlan();
  const ResendPolicy policy = Policy(*plan);
  Send(
      plan,
      std::shared_ptr<const ControlStub::KeepAliveArg>(MakeKeepAliveArg(0, "")),
      Callback<ControlStub::KeepAliveResult>(
          [this](Error, std::shared_ptr<ControlStub::KeepAliveResult>) {
            ArmKeepAlive();
          }),
      ResendRule{policy, {}, 0}, policy.refused_resends);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
