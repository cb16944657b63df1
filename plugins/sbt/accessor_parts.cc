#include "plugins/sbt/accessor_parts.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "open_util/base/fork_held_mutex.h"
#include "plugins/sbt/sbt_trace_log.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// A transport and its driver that parts could not release because
// deduplicating writers still held them. Released by a later AccessorParts
// once the writers are gone: never by the last writer, which runs on the
// driver's own worker and could not end it.
struct KeptParts {
  std::shared_ptr<DedupRangeWriter::LiveWriters> live_writers;
  StubInterface::Ptr transport;
  std::shared_ptr<thread::EventDriver> ed;
  // The process that kept them: a child forked since has none of their
  // threads, and must never end them.
  pid_t pid;
};

// Guards Kept(). Held across fork(), so that a child (whose every session
// makes parts, which take it) never finds it held by a thread it does not
// have.
std::mutex& KeptMutex() {
  static std::mutex* const mu = NewForkHeldMutex<&KeptMutex>();
  return *mu;
}

// Made while the library is loaded, before any thread can fork.
[[maybe_unused]] const bool kept_mutex_made_at_load = (KeptMutex(), true);

// What destroyed parts kept, for the life of the process; never destroyed:
// what is still kept at exit stays as it is, as the threads it names may
// still run.
std::vector<KeptParts>& Kept() {
  static std::vector<KeptParts>* const kept = new std::vector<KeptParts>;
  return *kept;
}

}  // namespace

int AccessorParts::KeptForWriters() {
  std::lock_guard<std::mutex> lock(KeptMutex());
  return static_cast<int>(Kept().size());
}

void AccessorParts::ReleaseKeptForWriters() {
  std::vector<KeptParts> done;
  {
    std::lock_guard<std::mutex> lock(KeptMutex());
    std::vector<KeptParts>& kept = Kept();
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->pid == getpid() && it->live_writers->count() == 0) {
        done.push_back(std::move(*it));
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: a gRPC transport's shut-down may wait for its queue.
  for (KeptParts& parts : done) {
    parts.transport.reset();
    parts.ed.reset();
  }
}

AccessorParts::AccessorParts(std::shared_ptr<thread::EventDriver> ed,
                             StubInterface::Ptr transport,
                             const Settings& settings)
    : ed_(std::move(ed)), transport_(std::move(transport)) {
  CHECK(ed_ != nullptr);
  CHECK(transport_ != nullptr);
  ReleaseKeptForWriters();
  const StorageOptions& options = settings.options;
  RetryingStub::Options call_options;
  call_options.vip = settings.vip;
  call_options.owner = settings.owner;
  const int32_t deadline = settings.send_deadline_msecs;
  const bool sunrpc = settings.sunrpc;
  // Every storage call is sent again on kRetry as often as the session's
  // --sbt_num_rpc_retries allows, but lookups (--sbt_lookup_retries) and the
  // calls under a name's claim, which take a policy of their own.
  call_options.policy.refused_resends = options.num_rpc_retries;
  call_options.policy.pause_msecs = options.resend_pause_msecs;
  // One whole send as the transport makes it: the session's deadline; or
  // without one gRPC's default deadline, or over SunRPC the first timeout
  // of the service options' schedule (sunrpc_stub.h), both 60 s unless a
  // test shortens the latter. Every wait and re-send of the accessor's
  // calls is computed from the policy.
  call_options.policy.send_msecs =
      deadline < 0 && sunrpc && options.sunrpc_first_call_timeout_msecs >= 0
          ? options.sunrpc_first_call_timeout_msecs
          : deadline;
  call_options.policy.wait_cap_msecs = options.call_wait_cap_msecs;
  writers_wait_msecs_ = std::min(call_options.policy.SettleMsecs(),
                                 call_options.policy.WaitMsecs());
  calls_ =
      std::make_unique<RetryingStub>(transport_, ed_, std::move(call_options));
  namespace_ = std::make_unique<ViewNamespace>(
      settings.mount_path, settings.write_to_tmp_file, deadline, sunrpc,
      calls_.get(), options);
  listing_ = std::make_unique<ViewListing>(namespace_.get());
  claim_calls_ = std::make_unique<ClaimCalls>(namespace_.get());
  FileWriter::Parts parts;
  parts.ed = ed_;
  parts.transport = transport_;
  parts.calls = calls_.get();
  parts.outstanding_chunking_count = outstanding_chunking_count_;
  parts.live_writers = live_writers_;
  parts.muter = &callback_muter_;
  parts.owner = settings.owner;
  parts.options = options;
  writer_ = std::make_unique<FileWriter>(std::move(parts));
  reader_ =
      std::make_unique<FileReader>(namespace_.get(), sunrpc, calls_.get());
  TempFileToucher::Parts toucher_parts;
  toucher_parts.ed = ed_;
  toucher_parts.calls = calls_.get();
  toucher_parts.muter = &callback_muter_;
  toucher_parts.check_interval_msecs = options.temp_file_touch_interval_msecs;
  toucher_ = std::make_unique<TempFileToucher>(std::move(toucher_parts));
}

AccessorParts::~AccessorParts() {
  // From here on no completion or re-send of the accessor runs its body;
  // wait for the ones already running on the worker. Then the members go in
  // reverse order: the transport before the event driver it delivers onto,
  // which drops the re-sends still scheduled.
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // The storage calls' answers and re-sends likewise: the transport is
  // muted before the units its completions call into go (a close or
  // removal given up may still have calls under way).
  toucher_.reset();
  reader_.reset();
  writer_.reset();
  calls_.reset();
  claim_calls_.reset();
  listing_.reset();
  namespace_.reset();
  // Deduplicating writers still running stop at their next step; each
  // releases its references to the transport and the event driver before
  // it leaves the set, so the last ones go here, on this thread. A writer
  // whose call never completes must not hold the session's end: what it
  // holds is kept for a later release instead.
  live_writers_->Cancel();
  if (!live_writers_->WaitForNone(writers_wait_msecs_)) {
    SBT_TRACE_ERROR(
        "this: %p, %ld deduplicating writers still wait for a storage call "
        "%ld ms after the view was let go; their connection is kept until "
        "they end",
        this, static_cast<long>(live_writers_->count()),
        static_cast<long>(writers_wait_msecs_));
    std::lock_guard<std::mutex> lock(KeptMutex());
    Kept().push_back(KeptParts{live_writers_, std::move(transport_),
                                     std::move(ed_), getpid()});
  }
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
