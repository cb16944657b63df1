// FaultInjector: the loopback storage service's per-method call counter,
// fault plan and call record.
//
// Every call that reaches the service is counted per method key (see
// FaultRule.method) when it arrives; the first rule whose range of calls
// holds that number applies to it. After the call is answered it is
// appended to the record: method, number, the request and the reply without
// their bulk fields (see CallRecord), the gRPC status and the rule that
// applied. A record never holds payload bytes, digests or range lists, so
// it stays a few hundred bytes whatever the call carried; the record keeps
// the latest `max_records` calls (100000 by default), so a long-running
// service does not grow without bound. Held
// calls wait in WaitWhileHeld until ReleaseHeld, until their
// client cancels them, or until Stop. A rule's `reply_bytes` are handed
// from the service's handler to the server's ReplyBytesInterceptor
// (reply_bytes_interceptor.h) through SetReplyBytes and TakeReplyBytes.
// Thread-safe.

#ifndef TESTING_LOOPBACK_STORAGE_FAULT_INJECTOR_H_
#define TESTING_LOOPBACK_STORAGE_FAULT_INJECTOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "google/protobuf/message.h"
#include "grpcpp/server_context.h"
#include "plugins/base/error.h"
#include "testing/loopback_storage/fault_plan.pb.h"

namespace talvenor {
namespace loopback_storage {

// The method keys a rule may name, one per method the loopback server
// serves: the storage service's methods by name ("LookupFileHandle",
// "Write", ...), the forwarding service's as "Proxy/<name>" and the
// coordinator's as "Coordinator/<name>".
const std::vector<std::string>& FaultMethodKeys();

// Ok when `rule` names one of FaultMethodKeys(); otherwise kInvalid
// "fault rule names no method of the service: \"<method>\" (known: <the
// keys, comma-separated>)". A rule that names no method would never apply,
// so a misspelt plan would run without its faults.
plugins::Error CheckFaultRule(const FaultRule& rule);

// CheckFaultRule for each rule of `plan`; the refusal of the first bad
// rule, its position (from 1) added: "fault rule 2 names no method ...".
plugins::Error CheckFaultPlan(const FaultPlan& plan);

// One answered call.
struct CallRecord {
  std::string method;
  // Number of the call among the calls of its method, from 1.
  int64_t call = 0;
  // Copies of the request and the reply without their bulk fields, set by
  // SetRequest and SetResponse: a WriteArg keeps its file handle, its
  // offset and, when it had one, an empty `dedup_range` (no range list); a
  // ReadResult keeps its error and `eof`; a WriteResult its error (no
  // missing lists). What was left out is summed up in the fields below.
  // Other messages are copied whole. The reply is absent when the call
  // failed with a gRPC status.
  std::shared_ptr<const google::protobuf::Message> request;
  std::shared_ptr<const google::protobuf::Message> response;
  // Bytes of the `data` field of a WriteArg / ReadResult.
  int64_t request_data_bytes = 0;
  int64_t response_data_bytes = 0;
  // A deduplicated Write's range list: how many ranges, how many of them
  // carry a digest (`sha1`) and how many carry data (`has_data`), and
  // whether their offsets strictly ascend.
  int64_t ranges = 0;
  int64_t digests = 0;
  int64_t ranges_with_data = 0;
  bool ranges_ascending = true;
  // The ranges a WriteResult lists as missing.
  int64_t missing_ranges = 0;
  int grpc_code = 0;
  std::string grpc_message;
  // The rule that applied (its text form), empty when none.
  std::string fault;

  // Record `message` as the call's request / reply, as described above.
  // The bulk fields are never copied, not even for a moment.
  void SetRequest(const google::protobuf::Message& message);
  void SetResponse(const google::protobuf::Message& message);

  // The request as the given message type (null if it is another type).
  template <typename T>
  const T* request_as() const {
    return dynamic_cast<const T*>(request.get());
  }
  template <typename T>
  const T* response_as() const {
    return dynamic_cast<const T*>(response.get());
  }

  // One line: method, number, request, reply or status, fault.
  std::string ToString() const;

  // Bytes this record keeps: the struct, its strings' heap buffers and the
  // kept request and reply messages (protobuf's SpaceUsedLong).
  int64_t SpaceUsed() const;
};

class FaultInjector {
 public:
  FaultInjector() = default;
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Adds a rule after those already there; a rule CheckFaultRule refuses
  // is not added, and the refusal returned.
  plugins::Error AddRule(const FaultRule& rule);
  // Replaces every rule with the plan's; a plan CheckFaultPlan refuses
  // changes nothing, and the refusal is returned.
  plugins::Error SetPlan(const FaultPlan& plan);
  void ClearRules();

  // Counts a call of `method` and returns its number; `*rule` receives the
  // rule that applies, or a default FaultRule (which does nothing).
  int64_t BeginCall(const std::string& method, FaultRule* rule);

  // Calls of `method` that have arrived so far, whatever became of them
  // (answered, held, dropped, given up by their client): each send a
  // client made counts once.
  int64_t Received(const std::string& method) const;
  // Waits up to `timeout` until at least n calls of `method` have arrived.
  bool WaitForReceived(const std::string& method, int64_t n,
                       std::chrono::milliseconds timeout) const;

  // Tells whether a waiting call has been given up by its client; empty:
  // never.
  typedef std::function<bool()> CancelledTest;

  // Applies the rule's delay and hold. Returns false when the call was
  // cancelled by its client (as `cancelled` tells, asked now and then;
  // never asked for a rule with `carry_out_late`), or the injector
  // stopped, while it waited.
  bool Wait(const FaultRule& rule, const CancelledTest& cancelled);

  // Lets every call held now go on.
  void ReleaseHeld();
  // Number of calls waiting in a hold now.
  int num_held() const;
  // Waits up to `timeout` until at least n calls are held.
  bool WaitForHeld(int n, std::chrono::milliseconds timeout) const;

  // Releases every held call and makes later holds and delays return at
  // once with false (the service is shutting down).
  void Stop();

  // Appends to the record, dropping the oldest entry when it is full.
  void Record(CallRecord record);
  // At least 1.
  void set_max_records(size_t max_records);
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> CallsOf(const std::string& method) const;
  void ClearCalls();
  // Bytes the record keeps now: the sum of its calls' SpaceUsed(). What a
  // test checks to see that the record stays small however much the calls
  // carried, without measuring the process.
  int64_t RecordedBytes() const;

  // The reply message of the call whose server context is `call` is to go
  // out as `bytes` (the handler answers OK). Replaces an earlier mark.
  void SetReplyBytes(const grpc::ServerContextBase* call, std::string bytes);
  // Takes the mark of `call`: true with its bytes, false when it has none.
  bool TakeReplyBytes(const grpc::ServerContextBase* call, std::string* bytes);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FaultRule> rules_;
  std::map<std::string, int64_t> counts_;
  std::deque<CallRecord> calls_;
  size_t max_records_ = 100000;
  int held_ = 0;
  uint64_t release_generation_ = 0;
  bool stopped_ = false;

  // Reply bytes of the calls marked by SetReplyBytes. The count lets
  // TakeReplyBytes, which runs for every reply, skip the lock when none is
  // marked.
  std::mutex reply_bytes_mu_;
  std::map<const grpc::ServerContextBase*, std::string> reply_bytes_;
  std::atomic<int> reply_bytes_marked_{0};
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_FAULT_INJECTOR_H_
