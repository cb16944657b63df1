/*
 * Counts each arriving call per method key and picks the fault rule whose range covers that call's
 * number. It makes calls wait out a rule's delay or hold, keeps a bounded record of answered calls
 * with their bulk fields summed up rather than kept, and passes reply bytes from a handler to the
 * reply path. A call goes through BeginCall, which fixes its number and rule, then Wait with that
 * rule, then Record once answered; tests observe through Received, WaitForReceived, WaitForHeld
 * and Calls. Rules, counts, holds, the stop flag and the record share mu_ and cv_, and each change
 * to counts, holds, releases or the stop flag is followed by notify_all. Reply bytes use their own
 * mutex, so marking and taking them never contends with waiting calls.
 */
#include "testing/loopback_storage/fault_injector.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"

namespace talvenor {
namespace loopback_storage {

namespace {

// How often a waiting call looks whether its client cancelled it.
constexpr std::chrono::milliseconds kCancelPollInterval(5);

// Covers calls rule.call() through rule.call() + times - 1 of the named method; a negative `times`
// leaves the range open, and 0 counts as 1. For example, call 2 with times 2 covers calls 2 and 3;
// call 3 with times unset covers only call 3; call 3 with times -1 covers 3, 4, 5 and on.
bool RuleCovers(const FaultRule& rule, const std::string& method,
                int64_t call) {
  if (rule.method() != method || call < rule.call()) return false;
  if (rule.times() < 0) return true;
  const int64_t times = rule.times() == 0 ? 1 : rule.times();
  return call - rule.call() < times;
}

// The copy of `message` the record keeps, and the sizes of what it leaves
// out. Bulk fields are skipped field by field rather than cleared on a full
// copy: a cleared string keeps its buffer, and a record would then hold on
// to every reply's data.
std::shared_ptr<const google::protobuf::Message> RecordCopy(
    const google::protobuf::Message& message, CallRecord* record,
    int64_t* data_bytes) {
  using bridge::ddw_portal::stub::ReadResult;
  using bridge::ddw_portal::stub::WriteArg;
  using bridge::ddw_portal::stub::WriteResult;
  *data_bytes = 0;
  // Only the file handle, the offset when set and an empty dedup_range marker are copied; the
  // payload and range list are measured into the record instead.
  if (const auto* write = dynamic_cast<const WriteArg*>(&message)) {
    auto copy = std::make_shared<WriteArg>();
    copy->set_file_handle(write->file_handle());
    if (write->has_offset()) copy->set_offset(write->offset());
    // mutable_dedup_range creates the submessage empty, so has_dedup_range stays true on the copy
    // while its range list is left behind.
    if (write->has_dedup_range()) copy->mutable_dedup_range();
    *data_bytes = write->data().size();
    // Without a dedup_range the default instance has no ranges, so `ranges` becomes 0 and the loop
    // adds nothing.
    const auto& ranges = write->dedup_range().range_vec();
    record->ranges = ranges.size();
    // Starts below any offset of 0 or more, so a first range at 0 still counts as ascending; any
    // later offset equal to or below the previous one clears ranges_ascending. For offsets 0, 100,
    // 50: 50 <= 100 marks the list out of order.
    int64_t previous = -1;
    for (const auto& range : ranges) {
      if (range.has_sha1()) ++record->digests;
      if (range.has_data()) ++record->ranges_with_data;
      if (range.offset() <= previous) record->ranges_ascending = false;
      previous = range.offset();
    }
    return copy;
  }
  // A ReadResult keeps only its error and eof; its data is counted in bytes.
  if (const auto* read = dynamic_cast<const ReadResult*>(&message)) {
    auto copy = std::make_shared<ReadResult>();
    if (read->has_error()) *copy->mutable_error() = read->error();
    if (read->has_eof()) copy->set_eof(read->eof());
    *data_bytes = read->data().size();
    return copy;
  }
  // Only the error is kept; the missing lists are summed up as the number of missing offsets, and
  // the data-byte count stays 0.
  if (const auto* written = dynamic_cast<const WriteResult*>(&message)) {
    auto copy = std::make_shared<WriteResult>();
    if (written->has_error()) *copy->mutable_error() = written->error();
    record->missing_ranges = written->missing_range_offset_vec_size();
    return copy;
  }
  // Any other type is copied whole through New and CopyFrom, so its dynamic type is kept and
  // request_as / response_as still find it.
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  return copy;
}

// The refusal of a rule, called `which` ("fault rule", "fault rule 2"),
// that names `method`, or Ok when `method` is a method key.
plugins::Error CheckMethod(const std::string& which,
                           const std::string& method) {
  // Exact, case-sensitive match; on a miss every key is joined with ", " into the refusal, in
  // FaultMethodKeys order.
  const std::vector<std::string>& keys = FaultMethodKeys();
  if (std::find(keys.begin(), keys.end(), method) != keys.end()) {
    return plugins::Error();
  }
  std::string known;
  for (const std::string& key : keys) {
    if (!known.empty()) known += ", ";
    known += key;
  }
  return plugins::Error(plugins::ErrorProto::kInvalid,
                        which + " names no method of the service: \"" + method +
                            "\" (known: " + known + ")");
}

}  // namespace

const std::vector<std::string>& FaultMethodKeys() {
  // Allocated once and never freed, so the reference stays valid even during static destruction;
  // this order is the order the refusal lists.
  static const std::vector<std::string>* const keys =
      new std::vector<std::string>{
          "LookupFileHandle",
          "GetFileSize",
          "SetFileSize",
          "Read",
          "Write",
          "ReadDir",
          "CloneDirectory",
          "CreateFile",
          "CreateDirectory",
          "RemoveFile",
          "Rename",
          "Proxy/StartExternallyTriggeredBackup",
          "Proxy/EndExternallyTriggeredBackup",
          "Proxy/ExternallyTriggeredKeepAlive",
          "Coordinator/LocateMaster",
          "Coordinator/StartExternallyTriggeredBackup",
          "Coordinator/EndExternallyTriggeredBackup",
          "Coordinator/ExternallyTriggeredKeepAlive",
      };
  return *keys;
}

plugins::Error CheckFaultRule(const FaultRule& rule) {
  return CheckMethod("fault rule", rule.method());
}

plugins::Error CheckFaultPlan(const FaultPlan& plan) {
  // Stops at the first refused rule; positions count from 1, so rules(0) is reported as "fault
  // rule 1".
  for (int i = 0; i < plan.rules_size(); ++i) {
    plugins::Error error = CheckMethod("fault rule " + std::to_string(i + 1),
                                       plan.rules(i).method());
    if (!error.Ok()) return error;
  }
  return plugins::Error();
}

void CallRecord::SetRequest(const google::protobuf::Message& message) {
  // Request and reply share RecordCopy; the pointer passed picks which data-byte field it writes,
  // and range counts land on this record whichever side supplies them.
  request = RecordCopy(message, this, &request_data_bytes);
}

void CallRecord::SetResponse(const google::protobuf::Message& message) {
  response = RecordCopy(message, this, &response_data_bytes);
}

std::string CallRecord::ToString() const {
  // A null request or reply prints as empty braces.
  std::string text = method + " #" + std::to_string(call) + " request {" +
                     (request ? request->ShortDebugString() : "") + "}";
  if (request_data_bytes > 0) {
    text += " data " + std::to_string(request_data_bytes) + " bytes";
  }
  if (ranges > 0) {
    text += " ranges " + std::to_string(ranges) + " (" +
            std::to_string(digests) + " with digest, " +
            std::to_string(ranges_with_data) + " with data" +
            (ranges_ascending ? "" : ", out of order") + ")";
  }
  // Reply and status exclude each other: a nonzero grpc_code prints the status and drops the reply
  // part, missing ranges included.
  if (grpc_code != 0) {
    text += " status " + std::to_string(grpc_code) + " " + grpc_message;
  } else {
    text += " reply {" + (response ? response->ShortDebugString() : "") + "}";
    if (response_data_bytes > 0) {
      text += " data " + std::to_string(response_data_bytes) + " bytes";
    }
    if (missing_ranges > 0) {
      text += " missing ranges " + std::to_string(missing_ranges);
    }
  }
  if (!fault.empty()) text += " fault {" + fault + "}";
  return text;
}

int64_t CallRecord::SpaceUsed() const {
  // Starts from the struct itself, so an empty record still counts sizeof(CallRecord); kept
  // messages add protobuf's own estimate of what they hold.
  int64_t bytes = sizeof(CallRecord);
  // A string longer than the short-string buffer inside it owns a heap
  // buffer of its capacity (and a terminating byte).
  const size_t inline_capacity = std::string().capacity();
  for (const std::string* text : {&method, &grpc_message, &fault}) {
    if (text->capacity() > inline_capacity) bytes += text->capacity() + 1;
  }
  if (request != nullptr) bytes += request->SpaceUsedLong();
  if (response != nullptr) bytes += response->SpaceUsedLong();
  return bytes;
}

plugins::Error FaultInjector::AddRule(const FaultRule& rule) {
  // Checked before the lock, so a refused rule never touches rules_; on success the Ok error is
  // returned.
  plugins::Error error = CheckFaultRule(rule);
  if (!error.Ok()) return error;
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(rule);
  return error;
}

plugins::Error FaultInjector::SetPlan(const FaultPlan& plan) {
  plugins::Error error = CheckFaultPlan(plan);
  if (!error.Ok()) return error;
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the list in one step under the lock, so a concurrent BeginCall sees either all old or
  // all new rules.
  rules_.assign(plan.rules().begin(), plan.rules().end());
  return error;
}

void FaultInjector::ClearRules() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

int64_t FaultInjector::BeginCall(const std::string& method, FaultRule* rule) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] starts an unseen method at 0, so its first call is numbered 1; each method counts
  // on its own.
  const int64_t call = ++counts_[method];
  // Wakes WaitForReceived, whose predicate rereads counts_.
  cv_.notify_all();
  // Cleared first so that, when no rule covers the call, the caller gets a default rule with no
  // fields set.
  rule->Clear();
  // Tried in insertion order and the first match wins, so an earlier rule shadows a later one on
  // the calls both cover.
  for (const FaultRule& candidate : rules_) {
    if (RuleCovers(candidate, method, call)) {
      *rule = candidate;
      break;
    }
  }
  return call;
}

int64_t FaultInjector::Received(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  // find rather than operator[], so asking about an unseen method returns 0 without adding it.
  const auto it = counts_.find(method);
  return it == counts_.end() ? 0 : it->second;
}

bool FaultInjector::WaitForReceived(const std::string& method, int64_t n,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before any waiting, so a count already reached returns true at once;
  // false only when the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] {
    const auto it = counts_.find(method);
    return it != counts_.end() && it->second >= n;
  });
}

bool FaultInjector::Wait(const FaultRule& rule,
                         const CancelledTest& client_cancelled) {
  // A call carried out late goes on whatever its client does.
  const CancelledTest cancelled =
      rule.carry_out_late() ? CancelledTest() : client_cancelled;
  std::unique_lock<std::mutex> lock(mu_);
  // The delay runs first; a rule with both delay and hold is held only once its delay is over.
  if (rule.delay_msecs() > 0) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(rule.delay_msecs());
    while (!stopped_ && std::chrono::steady_clock::now() < until) {
      if (cancelled && cancelled()) return false;
      // Wakes at the earlier of the deadline and the next poll, so a cancellation is seen within
      // about kCancelPollInterval, and Stop's notify ends the wait at once.
      cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                               kCancelPollInterval));
    }
    // After Stop the loop never runs, so a delayed call returns false straight away.
    if (stopped_) return false;
  }
  if (rule.hold()) {
    // Snapshot of the release count: only a ReleaseHeld after this point frees the call, so a call
    // that starts holding after a release waits for the next one.
    const uint64_t generation = release_generation_;
    ++held_;
    // Wakes WaitForHeld now that held_ grew.
    cv_.notify_all();
    while (!stopped_ && release_generation_ == generation) {
      // A cancelled call leaves with the generation unchanged, so it reports false.
      if (cancelled && cancelled()) break;
      cv_.wait_for(lock, kCancelPollInterval);
    }
    --held_;
    // Stop wins over a release seen at the same time: a stopped injector reports false.
    const bool released = !stopped_ && release_generation_ != generation;
    cv_.notify_all();
    return released;
  }
  // With neither delay nor hold the call goes on unless the injector has stopped.
  return !stopped_;
}

void FaultInjector::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(mu_);
  // A counter rather than a flag: each holder compares against its own snapshot, so nothing needs
  // resetting for later holds.
  ++release_generation_;
  cv_.notify_all();
}

int FaultInjector::num_held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

bool FaultInjector::WaitForHeld(int n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

void FaultInjector::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void FaultInjector::Record(CallRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  // Oldest entries leave from the front until at most max_records_ remain.
  calls_.push_back(std::move(record));
  while (calls_.size() > max_records_) calls_.pop_front();
}

void FaultInjector::set_max_records(size_t max_records) {
  std::lock_guard<std::mutex> lock(mu_);
  // Clamped to 1, so 0 still keeps the latest call; a smaller limit trims the record at once.
  max_records_ = std::max<size_t>(max_records, 1);
  while (calls_.size() > max_records_) calls_.pop_front();
}

std::vector<CallRecord> FaultInjector::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the records under the lock; the kept messages are shared through shared_ptr.
  return std::vector<CallRecord>(calls_.begin(), calls_.end());
}

std::vector<CallRecord> FaultInjector::CallsOf(
    const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CallRecord> calls;
  // Exact string match on the method, in record order.
  for (const CallRecord& record : calls_) {
    if (record.method == method) calls.push_back(record);
  }
  return calls;
}

void FaultInjector::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

int64_t FaultInjector::RecordedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t bytes = 0;
  // Summed under the lock; 0 when the record is empty.
  for (const CallRecord& record : calls_) bytes += record.SpaceUsed();
  return bytes;
}

void FaultInjector::SetReplyBytes(const grpc::ServerContextBase* call,
                                  std::string bytes) {
  std::lock_guard<std::mutex> lock(reply_bytes_mu_);
  // The map size is published after the change so TakeReplyBytes can skip the lock when nothing is
  // marked.
  reply_bytes_[call] = std::move(bytes);
  reply_bytes_marked_.store(static_cast<int>(reply_bytes_.size()));
}

bool FaultInjector::TakeReplyBytes(const grpc::ServerContextBase* call,
                                   std::string* bytes) {
  // Lock-free check first: with no marks, each reply returns false without taking reply_bytes_mu_.
  if (reply_bytes_marked_.load() == 0) return false;
  std::lock_guard<std::mutex> lock(reply_bytes_mu_);
  auto it = reply_bytes_.find(call);
  if (it == reply_bytes_.end()) return false;
  *bytes = std::move(it->second);
  reply_bytes_.erase(it);
  // Republished after the erase, so the fast path applies again once the last mark is gone.
  reply_bytes_marked_.store(static_cast<int>(reply_bytes_.size()));
  return true;
}

}  // namespace loopback_storage
}  // namespace talvenor
