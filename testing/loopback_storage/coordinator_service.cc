/*
 * Serves the externally triggered backup job calls of two gRPC services from one shared JobTable,
 * applying fault rules around every call. Each handler passes StartJobCall a method key and a body
 * lambda. StartJobCall numbers the call and takes its rule from the FaultInjector on arrival, then
 * queues ServeJobCall on the runner. ServeJobCall waits, then picks a gRPC error, raw reply bytes,
 * an injected coordinator error or the real body, records the call and lets the reactor finish.
 * JobTable keeps jobs by id under one mutex, makes a snapshot directory under the storage root for
 * each new job, and checks id and session for End and KeepAlive.
 */
#include "testing/loopback_storage/coordinator_service.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>

#include "glog/logging.h"

namespace talvenor {
namespace loopback_storage {

namespace {

using quorvel::api::ArgumentBase;
using quorvel::api::EndExternallyTriggeredBackupArg;
using quorvel::api::EndExternallyTriggeredBackupResult;
using quorvel::api::ExternallyTriggeredKeepAliveArg;
using quorvel::api::ExternallyTriggeredKeepAliveResult;
using quorvel::api::LocateMasterResult;
using quorvel::api::QuorvelErrorTypeProto;
using quorvel::api::StartExternallyTriggeredBackupArg;
using quorvel::api::StartExternallyTriggeredBackupResult;

// Snapshot view names tried before giving up on finding a free one.
constexpr int kMaxSnapshotNameTries = 1000;

// Fills the result's base error, creating base and error through the mutable accessors. Every
// refusal in this file goes through here, so a reply whose base is set is how callers tell a
// failure from a success.
template <typename Result>
void SetError(QuorvelErrorTypeProto::Type type, const std::string& detail,
              Result* result) {
  auto* error = result->mutable_base()->mutable_error();
  error->mutable_error_type()->set_type(type);
  error->set_error_detail(detail);
}

// Wall-clock microseconds since the epoch, used as a job's start time; the system clock is not
// monotonic.
int64_t NowUsecs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The rule's reshaping of a reply: only a Start reply has any.
template <typename Result>
void ShapeReply(const FaultRule&, const Result&, Result*) {}

// A non-template exact match, so it wins over the no-op template for Start replies. `before_error`
// is the reply as the body left it before the error cleared it, so its start time is nonzero only
// when the body already ran (with `after_operation`).
void ShapeReply(const FaultRule& rule,
                const StartExternallyTriggeredBackupResult& before_error,
                StartExternallyTriggeredBackupResult* result) {
  if (rule.keep_start_time() && rule.coordinator_error() != 0) {
    result->set_job_instance_start_time(
        before_error.job_instance_start_time());
  }
  // Type 0 covers both a plain success (no base, so the default 0) and the success carrying a
  // detail; an injected error is always nonzero, so its reply keeps no replaced name.
  if (rule.has_snapshot_view_name() &&
      result->base().error().error_type().type() == 0) {
    result->set_snapshot_view_name(rule.snapshot_view_name());
  }
}

// The id a Start's new job gets by `rule`: none means the next one.
std::optional<int64_t> StartJobId(const FaultRule& rule) {
  // Field presence, not value, decides: an explicitly set 0 still numbers the job 0.
  if (!rule.has_job_id()) return std::nullopt;
  return rule.job_id();
}

// Waits, applies faults, runs `body` (given `rule`) and records the call,
// which BeginCall numbered `call` and gave `rule`.
template <typename Arg, typename Result, typename Body>
grpc::Status ServeJobCall(FaultInjector* faults, const std::string& method,
                          int64_t call, const FaultRule& rule,
                          grpc::CallbackServerContext* context, const Arg& arg,
                          Result* result, const Body& body) {
  CallRecord record;
  record.method = method;
  record.call = call;
  // The request is copied so the record stays usable after gRPC frees the call's messages.
  record.request = std::make_shared<Arg>(arg);
  // An empty rule means no fault matched, and the record then keeps no fault text.
  if (rule.ByteSizeLong() > 0) record.fault = rule.ShortDebugString();
  grpc::Status status;
  // With `after_operation` the body runs before the wait and before any fault. Its table changes
  // stay even when the reply is then replaced, and the last branch skips a second run.
  if (rule.after_operation()) body(rule);
  // Wait gives false once the cancel check reports the client gone; the call then ends CANCELLED
  // without running the body, unless it already ran.
  if (!faults->Wait(rule, [context] { return context->IsCancelled(); })) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "call given up");
  } else if (rule.grpc_status() != 0) {
    status = grpc::Status(static_cast<grpc::StatusCode>(rule.grpc_status()),
                          rule.grpc_message());
  } else if (rule.has_reply_bytes()) {
    // The message is emptied and the injector is given the raw bytes for this context; the status
    // stays OK.
    result->Clear();
    faults->SetReplyBytes(context, rule.reply_bytes());
  } else if (rule.coordinator_error() != 0) {
    // Copied before Clear so ShapeReply can still read a start time the body wrote.
    const Result before_error = *result;
    // Open enum: any number goes on the wire as is.
    result->Clear();
    SetError(static_cast<QuorvelErrorTypeProto::Type>(rule.coordinator_error()),
             rule.error_detail().empty() ? "injected fault"
                                         : rule.error_detail(),
             result);
    ShapeReply(rule, before_error, result);
  } else {
    if (!rule.after_operation()) body(rule);
    // A detail is added only when the body itself left no error, so a real refusal keeps its own
    // type and text.
    if (!rule.error_detail().empty() && !result->base().has_error()) {
      // Type 0 with a text: a success that carries a detail.
      SetError(QuorvelErrorTypeProto::kNoError, rule.error_detail(), result);
    }
    ShapeReply(rule, *result, result);
  }
  // The record keeps the status, and the response only when the status is OK, so a transport error
  // records no reply.
  record.grpc_code = status.error_code();
  record.grpc_message = status.error_message();
  if (status.ok()) record.response = std::make_shared<Result>(*result);
  VLOG(1) << record.ToString();
  faults->Record(std::move(record));
  return status;
}

// Starts a call: numbers it, and `runner` serves it through ServeJobCall
// and finishes it with its status. The context and the messages stay valid
// until then.
template <typename Arg, typename Result, typename Body>
grpc::ServerUnaryReactor* StartJobCall(thread::ClosureRunner* runner,
                                       FaultInjector* faults,
                                       const char* method,
                                       grpc::CallbackServerContext* context,
                                       const Arg* arg, Result* result,
                                       Body body) {
  // The default reactor is finished once, from the runner, when ServeJobCall returns.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Numbered on arrival, in the order calls reach the service.
  FaultRule rule;
  // BeginCall runs on the gRPC thread before queuing, so call numbers follow arrival order even if
  // the runner serves calls out of order.
  const int64_t call = faults->BeginCall(method, &rule);
  // Copies the pointers, the call number and the rule into the closure; `arg` and `result` stay
  // valid until Finish runs.
  runner->Add([=] {
    reactor->Finish(
        ServeJobCall(faults, method, call, rule, context, *arg, result, body));
  });
  return reactor;
}

}  // namespace

JobTable::JobTable(const StorageRoot* root) : root_(root) {}

void JobTable::Start(const StartExternallyTriggeredBackupArg& arg,
                     std::optional<int64_t> given_job_id,
                     StartExternallyTriggeredBackupResult* result) {
  // The name is checked before any file access and before taking the lock; a refusal leaves the
  // table and job id unset.
  const FsStatus name_status = StorageRoot::CheckName(arg.view_name());
  if (!name_status.ok()) {
    SetError(QuorvelErrorTypeProto::kInvalidRequest,
             "Invalid view name: " + name_status.detail, result);
    return;
  }
  struct stat st;
  const FsStatus view_status = root_->Stat({arg.view_name()}, &st);
  // Something that exists but is not a directory counts as a missing view.
  if (!view_status.ok() || !S_ISDIR(st.st_mode)) {
    SetError(QuorvelErrorTypeProto::kNonExistent,
             "View " + arg.view_name() + " does not exist", result);
    return;
  }
  // Held through mkdirat so two concurrent starts cannot both make a job for one session or take
  // one id.
  std::lock_guard<std::mutex> lock(mu_);
  // A re-sent start is matched on session alone; its view name and any given id are not compared,
  // and the existing job is answered unchanged.
  for (const auto& entry : jobs_) {
    const JobRecord& job = entry.second;
    if (job.session_id == arg.session_id() && !job.ended) {
      result->set_job_id(job.job_id);
      result->set_job_instance_start_time(job.job_instance_start_time);
      result->set_snapshot_view_name(job.snapshot_view_name);
      return;
    }
  }
  // A given id is refused when any job holds it, including an ended one.
  if (given_job_id.has_value() && jobs_.count(*given_job_id) != 0) {
    SetError(QuorvelErrorTypeProto::kInvalid,
             "Job id " + std::to_string(*given_job_id) + " is taken", result);
    return;
  }
  storage::FileDescriptor::Ptr root_fd;
  // The root directory descriptor is opened so snapshot views are made relative to it with
  // mkdirat.
  FsStatus status = root_->OpenDirectory({}, &root_fd);
  if (!status.ok()) {
    SetError(QuorvelErrorTypeProto::kRetry, status.detail, result);
    return;
  }
  // A given id is tried once: its snapshot view name is fixed.
  const int tries = given_job_id.has_value() ? 1 : kMaxSnapshotNameTries;
  for (int i = 0; i < tries; ++i) {
    // `next_job_id_` advances on every try, EEXIST collisions included, so skipped ids are never
    // handed out later; if "view_snapshot_1" already exists, the first job gets id 2. A given id
    // leaves the counter alone.
    const int64_t job_id =
        given_job_id.has_value() ? *given_job_id : next_job_id_++;
    const std::string snapshot =
        arg.view_name() + "_snapshot_" + std::to_string(job_id);
    // Leaving the loop leads to the "No snapshot view name free" error below.
    if (!StorageRoot::CheckName(snapshot).ok()) break;  // Name too long.
    if (mkdirat(root_fd->fd(), snapshot.c_str(), 0755) != 0) {
      // A name already taken moves on to the next id; with a given id there is no next try, so the
      // kInvalid error follows.
      if (errno == EEXIST) continue;
      SetError(QuorvelErrorTypeProto::kRetry,
               FsStatus::FromErrno(errno, snapshot).detail, result);
      return;
    }
    // The record is created here, and only after its snapshot directory exists.
    JobRecord& job = jobs_[job_id];
    job.job_id = job_id;
    job.session_id = arg.session_id();
    job.view_name = arg.view_name();
    job.tag = arg.tag();
    job.catalog_view = arg.job_params().sbt_params().catalog_view();
    job.job_instance_start_time = NowUsecs();
    job.snapshot_view_name = snapshot;
    result->set_job_id(job_id);
    result->set_job_instance_start_time(job.job_instance_start_time);
    result->set_snapshot_view_name(snapshot);
    return;
  }
  // Reached when every try hit an existing directory or the name grew too long.
  SetError(QuorvelErrorTypeProto::kInvalid,
           "No snapshot view name free for " + arg.view_name(), result);
}

template <typename Arg, typename Result>
JobRecord* JobTable::FindSessionJob(const Arg& arg, Result* result) {
  // An unknown id answers kNonExistent before the session is checked.
  auto it = jobs_.find(arg.job_id());
  if (it == jobs_.end()) {
    SetError(QuorvelErrorTypeProto::kNonExistent,
             "No job " + std::to_string(arg.job_id()), result);
    return nullptr;
  }
  // The pointer stays valid while mu_ is held, since std::map nodes do not move.
  JobRecord* job = &it->second;
  if (job->session_id != arg.session_id()) {
    SetError(QuorvelErrorTypeProto::kInvalidRequest,
             "Job " + std::to_string(arg.job_id()) +
                 " belongs to another session",
             result);
    return nullptr;
  }
  return job;
}

void JobTable::End(const EndExternallyTriggeredBackupArg& arg,
                   EndExternallyTriggeredBackupResult* result) {
  std::lock_guard<std::mutex> lock(mu_);
  JobRecord* job = FindSessionJob(arg, result);
  if (job == nullptr) return;
  // A second End succeeds without overwriting the first End's `backup_error` and `error_msg`.
  if (job->ended) return;
  job->ended = true;
  job->backup_error = arg.backup_error();
  job->error_msg = arg.error_msg();
}

void JobTable::KeepAlive(const ExternallyTriggeredKeepAliveArg& arg,
                         ExternallyTriggeredKeepAliveResult* result) {
  std::lock_guard<std::mutex> lock(mu_);
  JobRecord* job = FindSessionJob(arg, result);
  if (job == nullptr) return;
  if (job->ended) {
    SetError(QuorvelErrorTypeProto::kInvalid,
             "Job " + std::to_string(arg.job_id()) + " has ended", result);
    return;
  }
  // A keep-alive refused above is not recorded.
  job->keep_alives.emplace_back(arg.verbose(), arg.msg());
}

void JobTable::set_master(const std::string& ip, int32_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  master_ip_ = ip;
  master_port_ = port;
}

// Before set_master the reply has an empty ip and port 0.
void JobTable::LocateMaster(LocateMasterResult* result) const {
  std::lock_guard<std::mutex> lock(mu_);
  result->set_ip(master_ip_);
  result->set_api_server_grpc_port(master_port_);
}

// Copies are returned so callers can read jobs without the lock; the map keeps them in id order.
std::vector<JobRecord> JobTable::Jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobRecord> jobs;
  for (const auto& entry : jobs_) jobs.push_back(entry.second);
  return jobs;
}

grpc::ServerUnaryReactor* CoordinatorService::LocateMaster(
    grpc::CallbackServerContext* context, const ArgumentBase* arg,
    LocateMasterResult* result) {
  // The body ignores the rule: LocateMaster has no rule-dependent behaviour beyond the shared
  // fault handling.
  return StartJobCall(
      runner_, faults_, "Coordinator/LocateMaster", context, arg, result,
      [this, result](const FaultRule&) { jobs_->LocateMaster(result); });
}

grpc::ServerUnaryReactor* CoordinatorService::StartExternallyTriggeredBackup(
    grpc::CallbackServerContext* context,
    const StartExternallyTriggeredBackupArg* arg,
    StartExternallyTriggeredBackupResult* result) {
  // Shares its body with the proxy's Start, so both keys reach the same table and a rule's job id
  // works on either.
  return StartJobCall(runner_, faults_,
                      "Coordinator/StartExternallyTriggeredBackup", context,
                      arg, result, [this, arg, result](const FaultRule& rule) {
                        jobs_->Start(*arg, StartJobId(rule), result);
                      });
}

grpc::ServerUnaryReactor* CoordinatorService::EndExternallyTriggeredBackup(
    grpc::CallbackServerContext* context,
    const EndExternallyTriggeredBackupArg* arg,
    EndExternallyTriggeredBackupResult* result) {
  // Both services end jobs in the same table, so a job started through one can be ended through
  // the other.
  return StartJobCall(
      runner_, faults_, "Coordinator/EndExternallyTriggeredBackup", context,
      arg, result,
      [this, arg, result](const FaultRule&) { jobs_->End(*arg, result); });
}

grpc::ServerUnaryReactor* CoordinatorService::ExternallyTriggeredKeepAlive(
    grpc::CallbackServerContext* context,
    const ExternallyTriggeredKeepAliveArg* arg,
    ExternallyTriggeredKeepAliveResult* result) {
  // Keep-alives from either service land in the same job's record, in arrival order.
  return StartJobCall(runner_, faults_,
                      "Coordinator/ExternallyTriggeredKeepAlive", context, arg,
                      result, [this, arg, result](const FaultRule&) {
                        jobs_->KeepAlive(*arg, result);
                      });
}

grpc::ServerUnaryReactor* QuorvelProxyService::StartExternallyTriggeredBackup(
    grpc::CallbackServerContext* context,
    const StartExternallyTriggeredBackupArg* arg,
    StartExternallyTriggeredBackupResult* result) {
  // The "Proxy/" key lets rules target this service separately from the coordinator's own Start.
  return StartJobCall(runner_, faults_, "Proxy/StartExternallyTriggeredBackup",
                      context, arg, result,
                      [this, arg, result](const FaultRule& rule) {
                        jobs_->Start(*arg, StartJobId(rule), result);
                      });
}

grpc::ServerUnaryReactor* QuorvelProxyService::EndExternallyTriggeredBackup(
    grpc::CallbackServerContext* context,
    const EndExternallyTriggeredBackupArg* arg,
    EndExternallyTriggeredBackupResult* result) {
  // Faults keyed "Proxy/EndExternallyTriggeredBackup" apply here only.
  return StartJobCall(
      runner_, faults_, "Proxy/EndExternallyTriggeredBackup", context, arg,
      result,
      [this, arg, result](const FaultRule&) { jobs_->End(*arg, result); });
}

grpc::ServerUnaryReactor* QuorvelProxyService::ExternallyTriggeredKeepAlive(
    grpc::CallbackServerContext* context,
    const ExternallyTriggeredKeepAliveArg* arg,
    ExternallyTriggeredKeepAliveResult* result) {
  // Separate key from the coordinator's keep-alive, so a rule on one leaves the other's calls
  // alone.
  return StartJobCall(runner_, faults_, "Proxy/ExternallyTriggeredKeepAlive",
                      context, arg, result,
                      [this, arg, result](const FaultRule&) {
                        jobs_->KeepAlive(*arg, result);
                      });
}

}  // namespace loopback_storage
}  // namespace talvenor
