// QuorvelConnector: runs one externally triggered backup job on the
// coordinator for one SBT session: starts the job run and learns the
// snapshot view the session writes into, keeps the run alive on a timer,
// reports progress messages and ends the run with the session's outcome.
//
// The three public operations block their caller until the coordinator has
// answered or the retries are used up (at most the wait of the call's
// policy, ResendPolicy::WaitMsecs: every send's deadline, every pause and
// a margin; then kTimeout). Everything asynchronous runs on the
// connector's own single-worker event driver through its ControlStub.
//
// The connector reads no session state and no process flag after it is
// made: its settings are values, the session's database name comes in
// through SetTag and the session's outcome as EndBackup's arguments. Every
// outside text sent in a string field (tag, view names, messages) is made
// valid UTF-8 first (ToValidUtf8): the coordinator refuses a whole message
// that is not, and every re-send would fail alike.
//
// Retries. Each call is sent again under one re-send rule (ResendRule, as
// every storage call is): its policy's count and pause
// (`resend_delay_msecs`), and no re-send once its caller gave it up or
// when the caller's wait leaves no room for the pause and one whole send.
// Which failures are sent again, and how often:
//  - start, up to `num_job_retries` times, on kRetry, on kUnknownError and
//    on a kInvalid whose text holds "already has a run requested in
//    Incremental mode"; a retried start carries the job_instance_start_time
//    of the failed reply when that reply carries one (a transport failure
//    leaves the earlier value in place);
//  - keep-alive and end, up to `num_rpc_retries` times, on kRetry only.
// A caller whose wait runs out gives its call up: it is not sent again. A
// start given up while a send of it was still out waits for that send's
// answer (at most one send's deadline more): a run it started is ended at
// once as failed, and when no answer comes the trace says that a run may
// be left.
//
// Keep-alive. After a successful start a keep-alive (verbose 0, no message,
// the connector's session id, job id and start time, the current tag) is
// sent every `keep_alive_interval_msecs`, counted from the end of the
// previous one, failed or not, until the connector is destroyed (EndBackup
// does not stop it). It is sent asynchronously from the worker and never
// holds the worker while it waits, so Update, EndBackup and destruction
// never wait for a keep-alive.
//
// Threads: the public operations are for one thread at a time (the
// session's); SetTag may be called from any thread. Destruction mutes every
// handler and timer, waits for those running and releases the stub, whose
// calls in flight are cancelled; it must not run on the connector's worker.
// No closure on the worker holds a reference to the connector.

#ifndef PLUGINS_SBT_QUORVEL_CONNECTOR_H_
#define PLUGINS_SBT_QUORVEL_CONNECTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/control_stub.h"
#include "plugins/sbt/grpc_channel_setup.h"
#include "plugins/sbt/storage_retry.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// What a connector keeps for its whole life. The defaults are the flags'.
struct QuorvelConnectorSettings {
  ControlStubSettings stub;
  // Re-sends of the start (--sbt_num_quorvel_job_retries) and of the
  // keep-alive and end (--sbt_num_rpc_retries).
  int32_t num_job_retries = 30;
  int32_t num_rpc_retries = 10;
  // The pause before a re-send: the storage calls' re-send pause
  // (StorageTimings::resend_pause_msecs, 5000 ms; tests shorten it, and a
  // session takes it from its SessionEnv).
  int32_t resend_delay_msecs = kDefaultStorageResendDelayMsecs;
  // The keep-alive period (--sbt_quorvel_keep_alive_seconds x 1000); tests
  // set milliseconds here.
  int32_t keep_alive_interval_msecs = 120 * 1000;
  // When positive, every blocking wait for a call lasts at most this long
  // (the calls' ResendPolicy::wait_cap_msecs, as
  // StorageOptions::call_wait_cap_msecs for storage calls); tests shorten
  // it.
  int64_t call_wait_cap_msecs = 0;
  // Sent in the start request (--catalog_view).
  std::string catalog_view;
  // The budgets of the thread starts and watches of the connector's event
  // drivers and gRPC pollers (its own and its keep-alive clone's); tests
  // limit them (session_env.h).
  thread::RefusalBudgets budgets;
};

// The settings as the process's flags hold them now; call it where no other
// session changes flags (under the session lock).
QuorvelConnectorSettings QuorvelConnectorSettingsFromFlags();

// The SBT end-of-file code: a session that ended with it ended well.
inline constexpr uint64_t kSbtEndOfFileCode = 7504;

class QuorvelConnector {
 public:
  using Ptr = std::shared_ptr<QuorvelConnector>;

  // Makes a connector for the job that backs up `data_view`, reaching the
  // coordinator through `vip` with `tls` (ControlStub::Create: bad TLS
  // material fails here, at once, with kInvalid). A new random positive
  // session id is chosen. On success sets *connector and returns kNoError.
  // An event driver or channel whose descriptors or threads the system
  // refuses fails with kUnknownError and the cause.
  static Error Create(const std::string& vip, const std::string& data_view,
                      const TlsMaterial& tls,
                      const QuorvelConnectorSettings& settings, Ptr* connector);

  ~QuorvelConnector();

  QuorvelConnector(const QuorvelConnector&) = delete;
  QuorvelConnector& operator=(const QuorvelConnector&) = delete;

  // The tag (the session's database name) of every later request,
  // keep-alives on the worker included. Any thread.
  void SetTag(const std::string& tag);

  // Starts the job run. On success the job id, start time and snapshot
  // view are kept and the keep-alive timer is armed. A failed start keeps
  // nothing and arms nothing; the error is the control stub's (the last
  // attempt's). A reply whose snapshot view name is not exactly one valid
  // name component (ValidateNameComponent: not empty, no "/", not "." or
  // "..", no control character) fails the start with kInvalid, and the job
  // that reply started is ended at once with backup_error true.
  Error StartBackup();

  // Sends one keep-alive carrying `msg` at `verbose`. A failure's message
  // is "Error in updating job for the view: <view>, arg: <arg>, error:
  // <error>".
  Error Update(int32_t verbose, const std::string& msg);

  // Ends the job run with the session's last error code and text:
  // backup_error is true unless `error_code` is 0 or kSbtEndOfFileCode, and
  // the end carries `error_msg` only then (otherwise an empty text: what a
  // session keeps of an earlier failure, or a restore's end of file, is no
  // failure of the backup). A failure's message is "Error in ending job for
  // the view: ...".
  Error EndBackup(uint64_t error_code, const std::string& error_msg);

  // The snapshot view a successful start named; empty before. Only for the
  // thread that calls StartBackup.
  const std::string& GetSnapshotView() const { return snapshot_view_; }

  int64_t session_id() const { return session_id_; }
  int64_t job_id() const;
  int64_t job_instance_start_time() const;

 private:
  template <typename Result>
  using Callback = ControlStub::Callback<Result>;
  template <typename Arg, typename Result>
  struct CallPlan;
  template <typename Result>
  struct Answer;

  QuorvelConnector(const std::string& data_view,
                   const QuorvelConnectorSettings& settings,
                   std::shared_ptr<thread::EventDriver> ed);

  // The policy of the calls of `plan`: its re-send count, the pause and
  // the stub's deadline of each send.
  template <typename Arg, typename Result>
  ResendPolicy Policy(const CallPlan<Arg, Result>& plan) const;

  // Sends `arg` by `plan`, re-sending the failures the plan retries as
  // `rule` allows while `retries_left` > 0, then hands the last answer to
  // `done`. Handlers and re-sends are wrapped by callback_muter_.
  template <typename Arg, typename Result>
  void Send(std::shared_ptr<const CallPlan<Arg, Result>> plan,
            std::shared_ptr<const Arg> arg, Callback<Result> done,
            ResendRule rule, int32_t retries_left);

  // Sends and waits for the final answer, which `answer` receives, at most
  // the wait of the plan's policy; when that runs out the call is given up
  // (kTimeout; `answer` may still receive a late answer).
  template <typename Arg, typename Result>
  Error SendAndWait(std::shared_ptr<const CallPlan<Arg, Result>> plan,
                    std::shared_ptr<const Arg> arg,
                    const std::shared_ptr<Answer<Result>>& answer);

  // After a start given up: waits at most one send's deadline for the
  // answer of a send still out, and ends the run it started.
  void SettleGivenUpStart(
      const std::shared_ptr<Answer<ControlStub::StartResult>>& answer);

  // The plans of the three calls.
  std::shared_ptr<const CallPlan<ControlStub::StartArg, ControlStub::StartResult>>
  StartPlan();
  std::shared_ptr<const CallPlan<ControlStub::EndArg, ControlStub::EndResult>>
  EndPlan();
  std::shared_ptr<
      const CallPlan<ControlStub::KeepAliveArg, ControlStub::KeepAliveResult>>
  KeepAlivePlan();

  // The requests, from the current ids and tag.
  std::shared_ptr<ControlStub::KeepAliveArg> MakeKeepAliveArg(
      int32_t verbose, const std::string& msg) const;
  std::shared_ptr<ControlStub::EndArg> MakeEndArg(
      int64_t job_id, int64_t start_time, bool backup_error,
      const std::string& error_msg) const;

  // Sends the end request and waits; the composed failure on error.
  Error SendEnd(std::shared_ptr<const ControlStub::EndArg> arg);

  // Adds the next keep-alive to the event driver, the interval from now.
  void ArmKeepAlive();
  // The timer body, on the worker.
  void KeepAlive();

  const std::string data_view_;
  const QuorvelConnectorSettings settings_;
  const int64_t session_id_;
  std::shared_ptr<thread::EventDriver> ed_;
  ControlStub::Ptr stub_;

  // Guards the members below it, which the worker reads for keep-alives.
  mutable std::mutex mu_;
  std::string tag_;
  int64_t job_id_ = 0;
  int64_t job_instance_start_time_ = 0;

  // Written by StartBackup's thread only.
  std::string snapshot_view_;

  thread::CallbackMuter callback_muter_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_QUORVEL_CONNECTOR_H_
