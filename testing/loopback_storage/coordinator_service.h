// The loopback coordinator: a job table for externally triggered backups,
// served both as the coordinator's own service talvenor.quorvel.api.
// GRpcService and as the storage service's forwarding service
// talvenor.bridge.ddw_portal.stub.QuorvelProxyGRpcService. Both answer from
// the same table.
//
// Contract:
// - Start: `view_name` must be a single name (else kInvalidRequest) of an
//   existing view (else kNonExistent). A start for a session that has a job
//   which has not ended answers that job again (a re-sent start). Otherwise
//   a new job gets the next job id, the current time in microseconds as its
//   start time, and a new, empty snapshot view "<view>_snapshot_<job id>"
//   made as a directory under the root.
// - Keep-alive and End name the job by `job_id` (kNonExistent when there is
//   none; kInvalidRequest when `session_id` is not the job's). Each
//   keep-alive is recorded with its verbosity and message; a keep-alive for
//   an ended job is kInvalid. End records `backup_error` and `error_msg`;
//   ending an ended job again succeeds.
// - LocateMaster answers the address set with set_master.
// - Faults: the method keys are "Coordinator/<method>" and
//   "Proxy/<method>"; a rule's `coordinator_error` answers that error type
//   with `error_detail` (for instance kInvalid with "already has a run
//   requested in Incremental mode") without touching the table; with
//   `keep_start_time` a Start's error reply keeps the start time the
//   operation gave (with `after_operation`); `snapshot_view_name` replaces
//   the name in a successful Start reply; `job_id` numbers the job a Start
//   makes (0 included; kInvalid when a job has that id); `error_detail`
//   alone answers error type 0 with that text.
// Calls are served asynchronously (gRPC's callback API): their bodies run
// on the runner the owner gives, which finishes them. Thread-safe.

#ifndef TESTING_LOOPBACK_STORAGE_COORDINATOR_SERVICE_H_
#define TESTING_LOOPBACK_STORAGE_COORDINATOR_SERVICE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ddw_portal/stub/quorvel_proxy_grpc_service.grpc.pb.h"
#include "open_util/thread/closure_runner.h"
#include "quorvel/api/grpc_service.grpc.pb.h"
#include "testing/loopback_storage/fault_injector.h"
#include "testing/loopback_storage/storage_root.h"

namespace talvenor {
namespace loopback_storage {

// One job as the table keeps it.
struct JobRecord {
  int64_t job_id = 0;
  int64_t session_id = 0;
  std::string view_name;
  std::string tag;
  std::string catalog_view;
  int64_t job_instance_start_time = 0;
  std::string snapshot_view_name;
  // Keep-alives received: (verbose, msg) in arrival order.
  std::vector<std::pair<int32_t, std::string>> keep_alives;
  bool ended = false;
  bool backup_error = false;
  std::string error_msg;
};

class JobTable {
 public:
  // `root` must outlive the table; snapshot views are made in it.
  explicit JobTable(const StorageRoot* root);
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Each fills the result's fields and, on failure, its base's error. A
  // job that Start makes gets `given_job_id` when it is set, else the next
  // id.
  void Start(const quorvel::api::StartExternallyTriggeredBackupArg& arg,
             std::optional<int64_t> given_job_id,
             quorvel::api::StartExternallyTriggeredBackupResult* result);
  void End(const quorvel::api::EndExternallyTriggeredBackupArg& arg,
           quorvel::api::EndExternallyTriggeredBackupResult* result);
  void KeepAlive(const quorvel::api::ExternallyTriggeredKeepAliveArg& arg,
                 quorvel::api::ExternallyTriggeredKeepAliveResult* result);

  void set_master(const std::string& ip, int32_t port);
  void LocateMaster(quorvel::api::LocateMasterResult* result) const;

  // Every job, in job id order.
  std::vector<JobRecord> Jobs() const;

 private:
  // The job `arg` names (by job_id) when it belongs to arg's session; null,
  // with the result's error filled in, otherwise. mu_ must be held.
  template <typename Arg, typename Result>
  JobRecord* FindSessionJob(const Arg& arg, Result* result);

  const StorageRoot* const root_;
  mutable std::mutex mu_;
  std::map<int64_t, JobRecord> jobs_;
  int64_t next_job_id_ = 1;
  std::string master_ip_;
  int32_t master_port_ = 0;
};

class CoordinatorService final
    : public quorvel::api::GRpcService::CallbackService {
 public:
  // `jobs`, `faults` and `runner` must outlive the service; `runner` runs
  // the calls (they wait while a rule holds or delays them).
  CoordinatorService(JobTable* jobs, FaultInjector* faults,
                     thread::ClosureRunner* runner)
      : jobs_(jobs), faults_(faults), runner_(runner) {}

  grpc::ServerUnaryReactor* LocateMaster(
      grpc::CallbackServerContext* context,
      const quorvel::api::ArgumentBase* arg,
      quorvel::api::LocateMasterResult* result) override;
  grpc::ServerUnaryReactor* StartExternallyTriggeredBackup(
      grpc::CallbackServerContext* context,
      const quorvel::api::StartExternallyTriggeredBackupArg* arg,
      quorvel::api::StartExternallyTriggeredBackupResult* result) override;
  grpc::ServerUnaryReactor* EndExternallyTriggeredBackup(
      grpc::CallbackServerContext* context,
      const quorvel::api::EndExternallyTriggeredBackupArg* arg,
      quorvel::api::EndExternallyTriggeredBackupResult* result) override;
  grpc::ServerUnaryReactor* ExternallyTriggeredKeepAlive(
      grpc::CallbackServerContext* context,
      const quorvel::api::ExternallyTriggeredKeepAliveArg* arg,
      quorvel::api::ExternallyTriggeredKeepAliveResult* result) override;

 private:
  JobTable* const jobs_;
  FaultInjector* const faults_;
  thread::ClosureRunner* const runner_;
};

class QuorvelProxyService final : public bridge::ddw_portal::stub::
                                      QuorvelProxyGRpcService::CallbackService {
 public:
  // `jobs`, `faults` and `runner` must outlive the service; `runner` runs
  // the calls (they wait while a rule holds or delays them).
  QuorvelProxyService(JobTable* jobs, FaultInjector* faults,
                      thread::ClosureRunner* runner)
      : jobs_(jobs), faults_(faults), runner_(runner) {}

  grpc::ServerUnaryReactor* StartExternallyTriggeredBackup(
      grpc::CallbackServerContext* context,
      const quorvel::api::StartExternallyTriggeredBackupArg* arg,
      quorvel::api::StartExternallyTriggeredBackupResult* result) override;
  grpc::ServerUnaryReactor* EndExternallyTriggeredBackup(
      grpc::CallbackServerContext* context,
      const quorvel::api::EndExternallyTriggeredBackupArg* arg,
      quorvel::api::EndExternallyTriggeredBackupResult* result) override;
  grpc::ServerUnaryReactor* ExternallyTriggeredKeepAlive(
      grpc::CallbackServerContext* context,
      const quorvel::api::ExternallyTriggeredKeepAliveArg* arg,
      quorvel::api::ExternallyTriggeredKeepAliveResult* result) override;

 private:
  JobTable* const jobs_;
  FaultInjector* const faults_;
  thread::ClosureRunner* const runner_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_COORDINATOR_SERVICE_H_
