#include "open_util/thread/callback_muter.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"
#include "open_util/thread/futex.h"

DEFINE_string(callback_muter_crash_on_spin_file_pattern, "",
              "If WaitForCompletion() has to spin waiting for other threads, "
              "then we'll crash on any file names that match this pattern (if "
              "non-empty).");

namespace talvenor {
namespace thread {
namespace {

using Tracker = CallbackMuter::WrapperState::ThreadExecutionTracker;
using WrapperState = CallbackMuter::WrapperState;

constexpr size_t kTrackerStackCapacity = 1024;
constexpr size_t kTrackCountBuckets = 1024;
// Zero-count entries (of muters this thread left) tolerated before a sweep.
constexpr int64_t kMaxEmptyEntries = 512;

// Per thread: the active trackers, innermost last; the nesting count per
// muter state (an entry's address stays valid until it is erased at count
// 0); and how many entries have count 0.
thread_local std::vector<Tracker*> tracker_stack_;
thread_local std::unordered_map<const WrapperState*, int64_t>
    muter_track_count_map_(kTrackCountBuckets);
thread_local int64_t num_empty_entries_ = 0;

}  // namespace

CallbackMuter::CallbackMuter()
    : wrapper_state_(std::make_shared<WrapperState>()) {}

void CallbackMuter::MuteCallbacks() {
  wrapper_state_->set_muted(true);
  Atomic::MemoryBarrier();
}

bool CallbackMuter::CallbacksMuted() const { return wrapper_state_->muted(); }

int CallbackMuter::TrackedThreads() const {
  return wrapper_state_->tracked_threads();
}

int64_t CallbackMuter::CurrentThreadTrackedExecutions() const {
  return wrapper_state_->CurrentThreadTrackedExecutions();
}

void CallbackMuter::UntrackOutermost() const {
  WrapperState::UntrackOutermost();
}

void CallbackMuter::WaitForCompletion(const char* file_name,
                                      int line_num) const {
  WrapperState* const state = wrapper_state_.get();
  // A callback that destroys its own owner is itself counted; it must not
  // wait for itself.
  const int32_t allowed = CurrentThreadTrackedExecutions() > 0 ? 1 : 0;
  if (state->tracked_threads() <= allowed) return;

  const int64_t start_usecs = WallTime::NowUsecs();
  const auto done = [state, allowed] {
    return state->tracked_threads() <= allowed;
  };
  for (;;) {
    if (Futex::SpinUntil(done)) break;
    const int32_t v = state->tracked_threads();
    if (v <= allowed) break;
    const std::string& pattern =
        FLAGS_callback_muter_crash_on_spin_file_pattern;
    if (file_name != nullptr && !pattern.empty() &&
        strstr(file_name, pattern.c_str()) != nullptr) {
      LOG(FATAL) << "Waiting for completion of other threads in "
                 << "file=" << file_name << " line=" << line_num;
    }
    // Announce the sleep before the futex re-checks the count: an untrack
    // after that check is bound to see need_wakeup_ and wake us.
    state->set_need_wakeup(true);
    Atomic::MemoryBarrier();
    Futex::Wait(state->mutable_tracked_threads(), v);
  }

  const int64_t waited_usecs = WallTime::NowUsecs() - start_usecs;
  if (waited_usecs > 2000) {
    const std::string caller =
        file_name == nullptr
            ? std::string()
            : StringPrintf(", file=%s, line=%d", file_name, line_num);
    FORK_SAFE_LOG(WARNING) << "Waited for " << waited_usecs / 1000
                           << "ms while executing "
                           << "callbacks in other threads" << caller;
  }
}

CallbackMuter::WrapperState::WrapperState() { Atomic::MemoryBarrier(); }

int64_t CallbackMuter::WrapperState::CurrentThreadTrackedExecutions() const {
  if (tracker_stack_.empty()) return 0;
  const auto it = muter_track_count_map_.find(this);
  return it == muter_track_count_map_.end() ? 0 : it->second;
}

void CallbackMuter::WrapperState::UntrackOutermost() {
  if (!tracker_stack_.empty()) tracker_stack_.back()->Untrack();
}

Tracker::ThreadExecutionTracker(WrapperState* owner) : owner_(owner) {
  if (!owner_->muted()) Track();
}

Tracker::~ThreadExecutionTracker() { Untrack(); }

void Tracker::Track() {
  // A thread counts once per muter however deeply its callbacks nest.
  auto it = muter_track_count_map_.find(owner_);
  if (it != muter_track_count_map_.end()) {
    if (it->second++ == 0) {
      Atomic::Increment(owner_->mutable_tracked_threads(), 1);
      --num_empty_entries_;
    }
  } else {
    it = muter_track_count_map_.emplace(owner_, 1).first;
    Atomic::Increment(owner_->mutable_tracked_threads(), 1);
  }
  cached_track_count_ = &it->second;
  if (tracker_stack_.capacity() < kTrackerStackCapacity) {
    tracker_stack_.reserve(kTrackerStackCapacity);
  }
  tracker_stack_.push_back(this);
}

void Tracker::Untrack() {
  // Not tracked, or already undone by UntrackOutermost.
  if (tracker_stack_.empty() || tracker_stack_.back() != this) return;
  if (--*cached_track_count_ == 0) {
    Atomic::Increment(owner_->mutable_tracked_threads(), -1);
    if (++num_empty_entries_ > kMaxEmptyEntries) {
      // Only zero-count entries go, so the counts that outer trackers of
      // other muters point at stay valid.
      for (auto it = muter_track_count_map_.begin();
           it != muter_track_count_map_.end();) {
        it = it->second == 0 ? muter_track_count_map_.erase(it) : std::next(it);
      }
      num_empty_entries_ = 0;
    }
  }
  tracker_stack_.pop_back();
  // The owner's state is alive: the running wrapper holds a reference.
  if (owner_->need_wakeup()) {
    Futex::WakeSingle(owner_->mutable_tracked_threads());
  }
}

}  // namespace thread
}  // namespace talvenor
