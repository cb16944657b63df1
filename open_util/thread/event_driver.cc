#include "open_util/thread/event_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "glog/raw_logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/scoped_runner.h"
#include "open_util/thread/futex.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/worker_mark.h"

DEFINE_int32(event_driver_stack_threshold_percentage, 75,
             "Stack usage threshold percentage above which event driver would "
             "schedule closure in a different thread.");
DEFINE_bool(event_driver_determine_running_threads_dynamically, false,
            "Compute the number of running threads dynamically in the event "
            "driver.");
DEFINE_int32(event_driver_desired_running_workers_load_increment, 4,
             "If there is consistent load, the increment by which the number "
             "of desired running workers is to be increased by. Only used if "
             "--event_driver_determine_running_threads_dynamically is true.");
DEFINE_bool(event_driver_allow_inline_execution_for_blocking_event, true,
            "If set to false, ExecuteOrAdd will never execute the event "
            "inline if it's in a component that may block.");
DEFINE_double(event_driver_ready_pct_lower_threshold, 98.0,
              "This is relevant only if "
              "--event_driver_determine_running_threads_dynamically is true. "
              "It ready events exist less than this percentage of time, then "
              "we'll dynamically decrease the desired number of worker "
              "threads that are running.");
DEFINE_double(event_driver_ready_pct_higher_threshold, 99.9,
              "This is relevant only if "
              "--event_driver_determine_running_threads_dynamically is true. "
              "It ready events exist more than this percentage of time, then "
              "we'll dynamically increase the desired number of worker "
              "threads that are running.");

// Ranges of the flags above that the host may set: a percentage outside 1 to
// 100 gives no inline execution at all or more stack than there is, a load
// increment below 1 never grows the worker count, and the ready
// percentages are percentages.
static bool ValidatePercentage(const char* /*flagname*/, int32_t value) {
  return value >= 1 && value <= 100;
}
static bool ValidateLoadIncrement(const char* /*flagname*/, int32_t value) {
  return value >= 1 && value <= 1024;
}
static bool ValidateReadyPercentage(const char* /*flagname*/, double value) {
  return value >= 0.0 && value <= 100.0;  // False for NaN.
}
DEFINE_validator(event_driver_stack_threshold_percentage, &ValidatePercentage);
DEFINE_validator(event_driver_desired_running_workers_load_increment,
                 &ValidateLoadIncrement);
DEFINE_validator(event_driver_ready_pct_lower_threshold,
                 &ValidateReadyPercentage);
DEFINE_validator(event_driver_ready_pct_higher_threshold,
                 &ValidateReadyPercentage);

// A CHECK whose message shows the condition after macro expansion (errno
// and the error constants as the compiler sees them).
#define CHECK_EXPANDED(condition) CHECK(condition)

namespace talvenor {
namespace thread {

using plugins::Error;
using plugins::SystemRefusal;

namespace {

constexpr char kExceptionLog[] =
    "Exception received while executing an event in the EventDriver";

// Busy time of the last second, kept in 60 intervals.
constexpr int64_t kReadyStatWindowUsecs = 1000000;
constexpr int32_t kReadyStatIntervals = 60;

// A component's per-thread running counts are cleared when it goes idle
// with more entries than this, bounding the map as threads come and go.
constexpr int64_t kMaxThreadCountEntries = 99;

// Bytes drained from the wake-up pipe per wake.
constexpr int kPipeDrainBytes = 100;

// An address in the frame of the calling thread's outermost Listen; null on
// threads outside Listen.
thread_local char* outermost_listen_stack_ptr = nullptr;
// Bytes of stack, measured from outermost_listen_stack_ptr, up to which
// closures may run inline; set by the outermost Listen.
thread_local int32_t thread_stack_size_threshold = 0;

// How deep the calling thread's stack is at frame, from its outermost
// Listen. Frame addresses, not locals': AddressSanitizer may move locals to
// a stack of its own.
int64_t ListenStackDepth(const char* frame) {
  return std::abs(outermost_listen_stack_ptr - frame);
}

// The inline threshold of a thread whose outermost Listen has usable_bytes
// of stack below it. The stack the thread really has counts, not its
// nominal size: the C library keeps the static thread-local storage at the
// top of a thread's stack.
int32_t StackThresholdBytes(size_t usable_bytes) {
  const uint64_t counted = std::min<uint64_t>(
      usable_bytes,
      static_cast<uint32_t>(FLAGS_threadpool_per_thread_default_stack_size));
  return static_cast<int32_t>(
      counted *
      static_cast<uint32_t>(FLAGS_event_driver_stack_threshold_percentage) /
      100U);
}

// Closes a descriptor of the driver. The descriptor is released even when
// close reports EINTR, so it is never closed twice: a second close could hit
// a descriptor another thread has just been given.
void CloseDescriptor(int desc) {
  if (close(desc) == 0 || errno == EINTR) return;
  PLOG(FATAL) << "Closing socket " << desc << " failed";
}

// epoll_ctl(EPOLL_CTL_ADD), unless the watch budget `watches` (may be
// null) refuses it (ENOSPC, as at the user's limit of watches).
int AddToEpollSet(RefusalBudget* watches, int epoll_desc, int desc,
                  struct epoll_event* ev) {
  if (watches != nullptr && watches->Refuses()) {
    errno = ENOSPC;
    return -1;
  }
  return epoll_ctl(epoll_desc, EPOLL_CTL_ADD, desc, ev);
}

// A signal set holding signal_number alone.
sigset_t OneSignalSet(int signal_number) {
  sigset_t mask;
  PCHECK(sigemptyset(&mask) == 0);
  PCHECK(sigaddset(&mask, signal_number) == 0);
  return mask;
}

// Epoll event data of a registered descriptor: its number in the low half,
// the registration's generation in the high half, so that a report made for
// an earlier registration of a reused number is recognised.
uint64_t DescriptorEventData(int desc, uint32_t generation) {
  return static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(desc);
}

}  // namespace

struct EventDriver::EventState {
  // Changed only by compare-and-swap from kScheduled.
  enum Status : int32_t { kScheduled = 0, kCanceled = 1, kExecuting = 2 };

  EventState(Closure cb, Component* component, int64_t deadline_usecs,
             int64_t event_id)
      : deadline_usecs(deadline_usecs),
        cb(std::move(cb)),
        component(component),
        component_incarnation(Atomic::Load(&component->incarnation_)),
        event_id(event_id) {}

  // The pass after which the event may run: the pass number + 1 when it was
  // queued; -1 before.
  int64_t epoch = -1;
  // Monotonic deadline of a delayed event; 0 for an immediate one.
  const int64_t deadline_usecs;
  Closure cb;
  Component* const component;
  const int64_t component_incarnation;
  int32_t status = kScheduled;
  // Id of a delayed event; -1 for an immediate one.
  const int64_t event_id;
  // Run when the record is destroyed, whether the event ran or was dropped.
  ScopedRunner sr;
};

bool EventDriver::EventStateComparator::operator()(
    const std::shared_ptr<EventState>& a,
    const std::shared_ptr<EventState>& b) const {
  if (a->deadline_usecs != b->deadline_usecs) {
    return a->deadline_usecs < b->deadline_usecs;
  }
  return a->event_id < b->event_id;
}

struct EventDriver::DescriptorState {
  DescriptorState(int desc, uint32_t generation)
      : desc(desc), generation(generation) {}

  const int desc;
  // Distinguishes this registration from earlier ones of the same number.
  const uint32_t generation;
  // Guards the fields below.
  SpinLock sl;
  // Receives the epoll event bits.
  std::function<void(uint32_t)> cb;
  // A callback event is queued or running; the registration is not armed
  // meanwhile.
  bool cb_in_progress = false;
  Component* component = nullptr;
  int64_t component_incarnation = 0;
  uint32_t interesting_epoll_events = 0;
};

struct EventDriver::SignalState {
  SignalState(int signal_desc, std::function<void(const signalfd_siginfo*)> cb)
      : signal_desc(signal_desc), cb(std::move(cb)) {}
  ~SignalState() { CloseDescriptor(signal_desc); }

  SignalState(const SignalState&) = delete;
  SignalState& operator=(const SignalState&) = delete;

  // The signalfd, closed with the record.
  const int signal_desc;
  // Called once per delivered signal.
  std::function<void(const signalfd_siginfo*)> cb;
};

struct EventDriver::WorkerState {
  explicit WorkerState(pthread_t thread_id)
      : thread_id(thread_id), futex_var(std::make_shared<int32_t>(0)) {}

  const pthread_t thread_id;
  // 0: the worker may sleep on it; 1: it was woken.
  const std::shared_ptr<int32_t> futex_var;
  // Guards the two fields below.
  SpinLock sl;
  // Depth of nested Listen calls: 0 inside the outermost.
  int listen_nesting = -1;
  // Levels asked to return.
  std::unordered_set<int> unblocked_nesting_set;
};

void EventDriver::ComponentList::PushBack(Component* component) {
  component->ready_next_ = nullptr;
  if (tail_ == nullptr) {
    head_ = component;
  } else {
    tail_->ready_next_ = component;
  }
  tail_ = component;
}

EventDriver::Component* EventDriver::ComponentList::PopFront() {
  Component* component = head_;
  if (component == nullptr) return nullptr;
  head_ = component->ready_next_;
  if (head_ == nullptr) tail_ = nullptr;
  component->ready_next_ = nullptr;
  return component;
}

void EventDriver::ComponentList::Splice(ComponentList* other) {
  if (other->head_ == nullptr) return;
  if (tail_ == nullptr) {
    head_ = other->head_;
  } else {
    tail_->ready_next_ = other->head_;
  }
  tail_ = other->tail_;
  other->head_ = nullptr;
  other->tail_ = nullptr;
}

EventDriver::EventDriver(const std::string& name,
                         int min_desired_running_workers,
                         const RefusalBudgets& budgets)
    : pid_(getpid()),
      name_(name),
      budgets_(budgets),
      listen_threads_(std::make_shared<int32_t>(0)),
      ready_sliding_stat_(kReadyStatWindowUsecs, kReadyStatIntervals),
      min_desired_running_workers_(std::max(min_desired_running_workers, 1)),
      desired_running_workers_(min_desired_running_workers_),
      descriptor_map_(std::make_shared<
                      ConcurrentHashMap<int, std::shared_ptr<DescriptorState>>>(
          FLAGS_concurrent_hash_map_default_GC_threshold,
          /*can_reduce_bucket_count=*/false)),
      event_map_(std::make_shared<
                 ConcurrentHashMap<int64_t, std::shared_ptr<EventState>>>(
          FLAGS_concurrent_hash_map_default_GC_threshold,
          /*can_reduce_bucket_count=*/false)) {
  CHECK(Atomic::HasCompareAndSwap128())
      << "the processor has no 16-byte compare-and-swap (cx16)";
  component_freelist_head_.uint128_rep = 0;
  epoll_state_.uint128_rep = 0;
  default_component_ = CreateComponent(-1, false);
}

EventDriver::EventDriver(int initial_worker_threads, const std::string& name,
                         int min_desired_running_workers,
                         const RefusalBudgets& budgets)
    : EventDriver(name, min_desired_running_workers, budgets) {
  const Error error = Start(initial_worker_threads);
  CHECK(error.Ok()) << error.error_msg();
}

Error EventDriver::Create(int initial_worker_threads, const std::string& name,
                          int min_desired_running_workers, Ptr* ed,
                          const RefusalBudgets& budgets) {
  // The constructor is private; make_shared cannot reach it.
  Ptr made(new EventDriver(name, min_desired_running_workers, budgets));
  // A failed start is undone by the destructor: it releases the workers
  // that started and closes the descriptors that were made.
  const Error error = made->Start(initial_worker_threads);
  if (!error.Ok()) return error;
  *ed = std::move(made);
  return Error();
}

Error EventDriver::Start(int initial_worker_threads) {
  // Close-on-exec, as every descriptor of the library: a host that starts
  // other programs hands them none of its driver's.
  epoll_desc_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_desc_ < 0) {
    return SystemRefusal("unable to create an epoll instance", errno);
  }
  if (pipe2(self_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    return SystemRefusal("unable to create the wake-up pipe", errno);
  }
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  // Generation 0: no registered descriptor has it.
  ev.data.u64 = static_cast<uint64_t>(self_pipe_[0]);
  if (epoll_ctl(epoll_desc_, EPOLL_CTL_ADD, self_pipe_[0], &ev) != 0) {
    // Out of kernel memory, or at the limit of watched descriptors.
    return SystemRefusal("unable to watch the wake-up pipe", errno);
  }

  if (initial_worker_threads == 0) return Error();
  auto entered = std::make_shared<Trigger>();
  ThreadPool::Params params;
  params.worker_name = name_;
  params.thread_starts = budgets_.thread_starts;
  // The workers are started apart from the pool's making: a worker stays in
  // Listen until the destructor releases it, so a pool that could not start
  // all of them must be ended by the driver, not by itself.
  params.automatic_worker_creation = false;
  Error error =
      ThreadPool::Create(initial_worker_threads, params, &initial_worker_pool_);
  if (!error.Ok()) return error;
  error = initial_worker_pool_->CreateWorkers(
      [this, entered] { Listen([entered] { entered->Invoke(1); }); });
  if (!error.Ok()) return error;
  entered->Wait(initial_worker_threads);
  return Error();
}

EventDriver::~EventDriver() {
  CHECK(!IsWorkerThread());

  // Set under the lock that Listen checks it under: a thread that becomes
  // a worker after this is refused, so the workers released below are all
  // there are.
  {
    ScopedSpinLocker locker(&worker_map_sl_, /*is_exclusive=*/true);
    Atomic::Store(&destructor_activated_, true);
  }

  // Components are never freed before the driver, so the pointers stay
  // valid after the lock is released; no lock is held while waiting, as a
  // callback still running may create a component.
  auto all_components = [this] {
    std::vector<Component*> components;
    ScopedSpinLocker locker(&component_list_sl_, /*is_exclusive=*/false);
    for (const std::shared_ptr<Component>& component : component_list_) {
      components.push_back(component.get());
    }
    return components;
  };
  mutable_callback_muter()->MuteCallbacks();
  mutable_callback_muter()->WaitForCompletion(__FILE__, __LINE__);
  for (Component* component : all_components()) {
    component->mutable_callback_muter()->MuteCallbacks();
    component->mutable_callback_muter()->WaitForCompletion(__FILE__, __LINE__);
  }

  std::vector<std::pair<pthread_t, int>> workers;
  {
    ScopedSpinLocker locker(&worker_map_sl_, /*is_exclusive=*/false);
    for (const auto& entry : worker_map_) {
      ScopedSpinLocker worker_locker(&entry.second->sl,
                                     /*is_exclusive=*/false);
      workers.emplace_back(entry.first, entry.second->listen_nesting);
    }
  }
  for (const auto& worker : workers) {
    for (int level = 0; level <= worker.second; ++level) {
      UnblockListen(level, worker.first);
    }
  }
  // Waits for every thread in Listen, not only for the workers released
  // above: a thread that left its loop earlier, even before destruction
  // began, may still be on its way out (waking a successor, releasing a
  // lock), touching the driver until it decrements the count.
  for (;;) {
    const int32_t inside = Atomic::Load(listen_threads_.get());
    if (inside == 0) break;
    Futex::Wait(listen_threads_.get(), inside);
  }

  // The workers are gone. Descriptor records go first: the re-arming
  // closure of a queued descriptor event then finds its record gone and
  // touches nothing else. Then every event record, and only then the
  // components the records point at. Records are destroyed outside every
  // lock, as destroying a closure runs code of its owner, which may call
  // back into the driver (unregister a descriptor, say) and would deadlock
  // on a lock held here. So the descriptor records are taken out of the map
  // before it is cleared, and go once its lock is released. Nobody else
  // changes the map now, as the iterator requires.
  std::vector<std::shared_ptr<DescriptorState>> descriptors;
  auto it = descriptor_map_->MakeIterator();
  for (it.Init(); !it.End(); it.Next()) descriptors.push_back(*it.Value());
  descriptor_map_->Clear();
  descriptors.clear();
  std::unordered_map<int, std::shared_ptr<SignalState>> signals;
  {
    ScopedSpinLocker locker(&signal_map_sl_, /*is_exclusive=*/true);
    signals.swap(signal_map_);
  }
  signals.clear();

  std::list<std::shared_ptr<EventState>> dropped;
  for (Component* component : all_components()) {
    dropped.splice(dropped.end(), DrainComponentQueue(component));
  }
  {
    ScopedSpinLocker locker(&future_event_set_sl_, /*is_exclusive=*/true);
    dropped.insert(dropped.end(), future_event_set_.begin(),
                   future_event_set_.end());
    future_event_set_.clear();
  }
  event_map_->Clear();
  dropped.clear();

  std::list<std::shared_ptr<Component>> component_list;
  {
    ScopedSpinLocker locker(&component_list_sl_, /*is_exclusive=*/true);
    component_list.swap(component_list_);
  }
  default_component_ = nullptr;
  component_list.clear();

  // A driver whose start was refused may lack some of them.
  for (const int desc : {epoll_desc_, self_pipe_[0], self_pipe_[1]}) {
    if (desc >= 0) CloseDescriptor(desc);
  }

  // The pool threads have left Listen; this ends and joins them.
  initial_worker_pool_.reset();
}

EventDriver::Component* EventDriver::CreateComponent(int max_threads,
                                                     bool may_block) {
  Component* component = nullptr;
  for (;;) {
    ComponentFreeListHead head;
    head.uint128_rep = Atomic::Load128(&component_freelist_head_.uint128_rep);
    if (head.next == nullptr) {
      ScopedSpinLocker locker(&component_list_sl_, /*is_exclusive=*/true);
      component_list_.emplace_back(new Component(this));
      component = component_list_.back().get();
      break;
    }
    // head.next may be popped and pushed again meanwhile; the count makes
    // the swap fail then. Its memory stays valid: components live as long
    // as the driver.
    ComponentFreeListHead new_head;
    new_head.next = Atomic::Load(&head.next->next_);
    new_head.count = head.count + 1;
    if (!Atomic::BoolCompareAndSwap128(&component_freelist_head_.uint128_rep,
                                       head.uint128_rep,
                                       new_head.uint128_rep)) {
      continue;
    }
    component = head.next;
    CHECK(component->deactivated_);
    // An Add racing the deactivation may have queued an event under the
    // incarnation the deactivation set; it must not run for the new user.
    Atomic::Increment(&component->incarnation_, 1);
    Atomic::Store(&component->deactivated_, false);
    break;
  }
  Atomic::Store(&component->max_threads_, max_threads);
  Atomic::Store(&component->may_block_, may_block);
  return component;
}

void EventDriver::DeactivateComponent(Component* component) {
  CHECK(!component->deactivated_);
  // Every event created so far is stale from here on and is dropped when a
  // worker reaches it.
  Atomic::Increment(&component->incarnation_, 1);
  DrainComponentQueue(component).clear();
  Atomic::Store(&component->deactivated_, true);

  for (;;) {
    ComponentFreeListHead head;
    head.uint128_rep = Atomic::Load128(&component_freelist_head_.uint128_rep);
    Atomic::Store(&component->next_, head.next);
    ComponentFreeListHead new_head;
    new_head.next = component;
    new_head.count = head.count + 1;
    if (Atomic::BoolCompareAndSwap128(&component_freelist_head_.uint128_rep,
                                      head.uint128_rep, new_head.uint128_rep)) {
      return;
    }
  }
}

std::list<std::shared_ptr<EventDriver::EventState>>
EventDriver::DrainComponentQueue(Component* component) {
  std::list<std::shared_ptr<EventState>> drained;
  {
    // Pops happen only under this lock, so a worker that peeked at the
    // front event and pops it next gets that very event.
    ScopedSpinLocker locker(&ready_component_list_sl_, /*is_exclusive=*/true);
    while (std::shared_ptr<EventState> event =
               component->event_q_->PopFront()) {
      drained.push_back(std::move(event));
    }
  }
  // A dropped delayed event leaves the event map too, or its closure would
  // be kept until the driver dies.
  for (const std::shared_ptr<EventState>& event : drained) {
    if (event->event_id >= 0) event_map_->Erase(event->event_id);
  }
  return drained;
}

void EventDriver::Listen(Closure closure) {
  // Counted from here until after the thread's last access to the driver:
  // declared first, the runner runs last, on every way out. The destructor
  // may free the driver as soon as the count drops, so the wake that follows
  // uses the thread's own reference to the counter.
  const std::shared_ptr<int32_t> listen_threads = listen_threads_;
  Atomic::Increment(listen_threads.get(), 1);
  ScopedRunner leave([listen_threads] {
    if (Atomic::Increment(listen_threads.get(), -1) == 0) {
      Futex::WakeAll(listen_threads.get());
    }
  });

  const bool outermost = outermost_listen_stack_ptr == nullptr;
  if (outermost) {
    char* const frame = static_cast<char*>(__builtin_frame_address(0));
    outermost_listen_stack_ptr = frame;
    thread_stack_size_threshold =
        StackThresholdBytes(ThreadPool::UsableStackBytes(frame));
    CHECK(thread_stack_size_threshold > 0);
  }
  ScopedRunner reset_stack_ptr([outermost] {
    if (!outermost) return;
    outermost_listen_stack_ptr = nullptr;
    thread_stack_size_threshold = 0;
  });

  const pthread_t self = pthread_self();
  std::shared_ptr<WorkerState> worker_state;
  {
    ScopedSpinLocker locker(&worker_map_sl_, /*is_exclusive=*/true);
    if (Atomic::Load(&destructor_activated_)) {
      FORK_SAFE_LOG(WARNING)
          << "Aborting call to Listen() as the destructor is running";
      return;
    }
    std::shared_ptr<WorkerState>& entry = worker_map_[self];
    if (entry == nullptr) {
      entry = std::make_shared<WorkerState>(self);
      Atomic::Increment(&worker_count_, 1);
    }
    worker_state = entry;
    worker_state->sl.ExclusiveAcquire();
  }
  ++worker_state->listen_nesting;
  worker_state->sl.Release();

  Atomic::Increment(&curr_running_workers_, 1);
  DoWorkAndMaybeCatchException(
      [this, &closure, &worker_state] {
        if (closure) closure();
        // A thread in the loop runs the driver's completions: it is a
        // worker until it leaves.
        WorkerMark mark;
        WorkerLoop(worker_state.get());
      },
      kExceptionLog);
  Atomic::Increment(&curr_running_workers_, -1);

  bool left_driver;
  {
    ScopedSpinLocker locker(&worker_state->sl, /*is_exclusive=*/true);
    worker_state->unblocked_nesting_set.erase(worker_state->listen_nesting);
    left_driver = --worker_state->listen_nesting < 0;
  }
  if (left_driver) {
    ScopedSpinLocker locker(&worker_map_sl_, /*is_exclusive=*/true);
    worker_map_.erase(self);
    Atomic::Increment(&worker_count_, -1);
  }
  // Another worker takes over what this one leaves.
  MaybeUnblockWorker(nullptr);
}

void EventDriver::UnblockListen(int listen_nesting, pthread_t worker_thid) {
  std::shared_ptr<WorkerState> worker_state;
  {
    ScopedSpinLocker locker(&worker_map_sl_, /*is_exclusive=*/false);
    auto it = worker_map_.find(worker_thid);
    if (it == worker_map_.end()) return;
    worker_state = it->second;
    worker_state->sl.ExclusiveAcquire();
  }
  const int level =
      listen_nesting < 0 ? worker_state->listen_nesting : listen_nesting;
  const bool released = worker_state->listen_nesting >= level;
  if (released) worker_state->unblocked_nesting_set.insert(level);
  worker_state->sl.Release();
  if (released && !pthread_equal(worker_thid, pthread_self())) {
    MaybeUnblockWorker(&worker_thid);
  }
}

int EventDriver::ListenNesting(pthread_t worker_thid) {
  ScopedSpinLocker locker(&worker_map_sl_, /*is_exclusive=*/false);
  auto it = worker_map_.find(worker_thid);
  if (it == worker_map_.end()) return -1;
  ScopedSpinLocker worker_locker(&it->second->sl, /*is_exclusive=*/false);
  return it->second->listen_nesting;
}

int64_t EventDriver::NumComponents() {
  ScopedSpinLocker locker(&component_list_sl_, /*is_exclusive=*/false);
  return static_cast<int64_t>(component_list_.size());
}

void EventDriver::Add(Closure cb) { Add(std::move(cb), 0); }

int64_t EventDriver::Add(Closure cb, int interval_msecs) {
  return Add(std::move(cb), interval_msecs, nullptr);
}

int64_t EventDriver::Add(Closure cb, int interval_msecs, Component* component) {
  if (Atomic::Load(&destructor_activated_)) return -1;
  if (component == nullptr) component = default_component_;
  if (Atomic::Load(&component->deactivated_)) return -1;
  if (interval_msecs < 1) {
    if (AddReadyEventToComponent(
            component,
            std::make_shared<EventState>(std::move(cb), component,
                                         /*deadline_usecs=*/0,
                                         /*event_id=*/-1),
            /*ready_component_list_lock_held=*/false)) {
      MaybeUnblockWorker(nullptr);
    }
    return -1;
  }

  const int64_t event_id = Atomic::Increment(&next_event_id_, int64_t{1}) - 1;
  const int64_t deadline_usecs =
      MonotonicTime::NowUsecs() + int64_t{interval_msecs} * 1000;
  const std::shared_ptr<EventState> event_state = std::make_shared<EventState>(
      std::move(cb), component, deadline_usecs, event_id);
  CHECK(event_map_->Insert(event_state->event_id, event_state));
  bool earliest;
  {
    ScopedSpinLocker locker(&future_event_set_sl_, /*is_exclusive=*/true);
    CHECK(future_event_set_.insert(event_state).second);
    earliest = *future_event_set_.begin() == event_state;
  }
  if (earliest) {
    // The epoll waiter computed its timeout from a later deadline (or none)
    // unless it claimed the wait after the insert above, and then it sees
    // this one. Either way it recomputes.
    const EpollState state = LoadEpollState();
    if (state.lock_var < 0) MaybeUnblockWorker(&state.epoll_thid);
  }
  return event_id;
}

void EventDriver::ExecuteOrAdd(Closure cb) {
  ExecuteOrAdd(std::move(cb), nullptr);
}

void EventDriver::ExecuteOrAdd(Closure cb, Component* component) {
  if (!IsWorkerThread()) {
    Add(std::move(cb), 0, component);
    return;
  }
  if (Atomic::Load(&destructor_activated_)) return;
  if (component == nullptr) component = default_component_;
  if (Atomic::Load(&component->deactivated_)) return;
  // Events that may block never run inline, whatever
  // event_driver_allow_inline_execution_for_blocking_event says: the caller
  // would block with them.
  if (Atomic::Load(&component->may_block_) ||
      ListenStackDepth(static_cast<const char*>(__builtin_frame_address(0))) >
          thread_stack_size_threshold) {
    Add(std::move(cb), 0, component);
    return;
  }
  // Already inside one of this component's events: its slot is this
  // thread's.
  if (component->IsWorkerThread(ThreadId::Self())) {
    cb();
    return;
  }

  ready_component_list_sl_.ExclusiveAcquire();
  const int32_t max_threads = Atomic::Load(&component->max_threads_);
  if (max_threads > 0 && component->num_executing_ >= max_threads) {
    ready_component_list_sl_.Release();
    Add(std::move(cb), 0, component);
    return;
  }
  Atomic::Increment(&component->num_executing_, 1);
  ready_component_list_sl_.Release();

  const std::shared_ptr<int32_t> count = ThreadExecutionCount(component);
  Atomic::Increment(count.get(), 1);
  DoWorkAndMaybeCatchException(std::move(cb), kExceptionLog);
  Atomic::Increment(count.get(), -1);

  // Events held back by the cap while this ran are handed over now.
  bool wake = false;
  ready_component_list_sl_.ExclusiveAcquire();
  Atomic::Increment(&component->num_executing_, -1);
  if (!component->in_ready_list_ && component->event_q_->size() > 0) {
    not_examining_component_list_.PushBack(component);
    Atomic::Store(&component->in_ready_list_, true);
    if (ready_components_start_time_usecs_ == 0) {
      Atomic::Store(&ready_components_start_time_usecs_, BusyPeriodNowUsecs());
      wake = true;
    }
  }
  ready_component_list_sl_.Release();
  if (wake) MaybeUnblockWorker(nullptr);
}

ClosureRunner::CancelResult EventDriver::Cancel(int64_t event_id) {
  const std::shared_ptr<std::shared_ptr<EventState>> found =
      event_map_->Find(event_id);
  if (found == nullptr) return kNonExistent;
  // Released after the set's lock: destroying a closure runs its owner's
  // code.
  const std::shared_ptr<EventState> event_state = *found;
  CHECK(event_state);
  {
    ScopedSpinLocker locker(&future_event_set_sl_, /*is_exclusive=*/true);
    auto it = future_event_set_.find(event_state);
    if (it != future_event_set_.end() && *it == event_state) {
      future_event_set_.erase(it);
      locker.Release();
      event_map_->Erase(event_id);
      return kCanceled;
    }
  }
  // Due: queued on its component or running. The worker that reaches it
  // makes the same swap from kScheduled.
  switch (Atomic::CompareAndSwap(&event_state->status,
                                 int32_t{EventState::kScheduled},
                                 int32_t{EventState::kCanceled})) {
    case EventState::kScheduled:
      return kCanceled;
    case EventState::kExecuting:
      return kExecuting;
    default:
      return kNonExistent;
  }
}

bool EventDriver::IsWorkerThread(ThreadId id) {
  ScopedSpinLocker locker(&worker_map_sl_, /*is_exclusive=*/false);
  return worker_map_.count(id.native_handle()) > 0;
}

bool EventDriver::StackExceedsThreshold() {
  if (!IsWorkerThread()) return false;
  return ListenStackDepth(static_cast<const char*>(
             __builtin_frame_address(0))) > thread_stack_size_threshold;
}

std::pair<int, bool> EventDriver::MaxConcurrency() const {
  return {Atomic::Load(&worker_count_), true};
}

EventDriver::DesiredRunningWorkers EventDriver::NextDesiredRunningWorkers(
    DesiredRunningWorkers current, double busy_pct, int worker_count,
    int min_count, int load_increment, double lower_pct, double higher_pct) {
  if (busy_pct >= higher_pct && worker_count > current.count) {
    // Consecutive busy steps grow faster.
    const int step = current.increased ? load_increment : 1;
    return {std::min(current.count + step, worker_count), true};
  }
  if (busy_pct < lower_pct && current.count > min_count) {
    return {current.count - 1, false};
  }
  return {current.count, false};
}

void EventDriver::MaybeAdjustDesiredRunningWorkers() {
  const int64_t approx_now_usecs = MonotonicTime::ApproxNowUsecs();
  if (approx_now_usecs - desired_running_workers_approx_time_usecs_ <=
      kReadyStatWindowUsecs) {
    return;
  }
  desired_running_workers_approx_time_usecs_ = approx_now_usecs;

  const int64_t now_usecs = MonotonicTime::NowUsecs();
  if (ready_components_start_time_usecs_ != 0) {
    // The open busy period counts up to now and goes on from here.
    ready_sliding_stat_.AddTimeValue(
        now_usecs - ready_components_start_time_usecs_, now_usecs);
    Atomic::Store(&ready_components_start_time_usecs_, now_usecs);
  }
  const double busy_pct =
      ready_sliding_stat_.Get(now_usecs) * 100.0 / kReadyStatWindowUsecs;
  const int32_t desired = Atomic::Load(&desired_running_workers_);
  const DesiredRunningWorkers next = NextDesiredRunningWorkers(
      {desired, desired_running_workers_increased_}, busy_pct,
      Atomic::Load(&worker_count_), min_desired_running_workers_,
      FLAGS_event_driver_desired_running_workers_load_increment,
      FLAGS_event_driver_ready_pct_lower_threshold,
      FLAGS_event_driver_ready_pct_higher_threshold);
  desired_running_workers_increased_ = next.increased;
  if (next.count == desired) return;
  Atomic::Store(&desired_running_workers_, next.count);
  VLOG(1) << "Event driver " << name_ << ": "
          << (next.count > desired ? "Increasing" : "Decreasing")
          << " desired running workers to " << next.count;
}

int EventDriver::BlockingWaitTimeoutMsecs(bool has_deadline,
                                          int64_t deadline_usecs,
                                          int64_t now_usecs) {
  if (!has_deadline) return -1;
  // Truncated: the last fraction of a millisecond before the deadline is
  // spent in polls with timeout 0.
  const int64_t msecs = (deadline_usecs - now_usecs) / 1000;
  if (msecs <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(msecs, INT_MAX));
}

EventDriver::WaitStats EventDriver::GetWaitStatsForTest() {
  WaitStats stats;
  {
    ScopedSpinLocker locker(&futex_wait_map_sl_, /*is_exclusive=*/false);
    stats.parked_workers = static_cast<int>(futex_wait_map_.size());
  }
  stats.epoll_lock_var = EpollLockVar();
  stats.running_workers = Atomic::Load(&curr_running_workers_);
  stats.pipe_wakeups = Atomic::Load(&pipe_wakeups_);
  stats.futex_wakeups = Atomic::Load(&futex_wakeups_);
  return stats;
}

bool EventDriver::AddReadyEventToComponent(
    Component* component, std::shared_ptr<EventState> event_state,
    bool ready_component_list_lock_held) {
  event_state->epoch = Atomic::Load(&current_epoch_) + 1;
  component->event_q_->PushBackShared(std::move(event_state));
  // Pairs with the worker that clears the flag and then reads the queue
  // size: either it sees this event or this sees the flag clear.
  if (Atomic::Load(&component->in_ready_list_)) return false;

  if (!ready_component_list_lock_held) {
    ready_component_list_sl_.ExclusiveAcquire();
  }
  bool wake = false;
  const int32_t max_threads = Atomic::Load(&component->max_threads_);
  const bool cap_full =
      max_threads > 0 && component->num_executing_ >= max_threads;
  if (!component->in_ready_list_ && !cap_full) {
    not_examining_component_list_.PushBack(component);
    Atomic::Store(&component->in_ready_list_, true);
    if (ready_components_start_time_usecs_ == 0) {
      Atomic::Store(&ready_components_start_time_usecs_, BusyPeriodNowUsecs());
      wake = true;
    }
  }
  if (!ready_component_list_lock_held) ready_component_list_sl_.Release();
  return wake;
}

void EventDriver::WorkerLoop(WorkerState* worker_state) {
  // Set after a return from the blocking epoll wait, which stands for the
  // poll between two passes.
  bool epoll_just_waited = false;
  ready_component_list_sl_.ExclusiveAcquire();
  for (;;) {
    if (FLAGS_event_driver_determine_running_threads_dynamically) {
      MaybeAdjustDesiredRunningWorkers();
    }
    while (Component* component = examining_component_list_.PopFront()) {
      EventQueue* const queue = component->event_q_.get();
      const int32_t max_threads = Atomic::Load(&component->max_threads_);
      if (max_threads > 0 && component->num_executing_ >= max_threads) {
        // Whoever finishes one of its events lists it again.
        Atomic::Store(&component->in_ready_list_, false);
        continue;
      }
      // Pops happen only under ready_component_list_sl_, so the event
      // looked at is the event taken.
      const int64_t epoch = Atomic::Load(&current_epoch_);
      bool empty;
      std::shared_ptr<EventState> event = queue->PopFrontIf(
          [epoch](const EventState& front) { return front.epoch <= epoch; },
          &empty);
      if (empty) {
        Atomic::Store(&component->in_ready_list_, false);
        // An event may have arrived after the look; its Add saw the flag
        // still set and left the listing to us.
        if (queue->size() > 0) {
          examining_component_list_.PushBack(component);
          Atomic::Store(&component->in_ready_list_, true);
        }
        continue;
      }
      if (event == nullptr) {
        // The front event was queued after this pass began.
        not_examining_component_list_.PushBack(component);
        continue;
      }
      // Listed again at once, so another worker may take its next event in
      // this pass.
      examining_component_list_.PushBack(component);
      Atomic::Increment(&component->num_executing_, 1);
      ready_component_list_sl_.Release();

      MaybeExecuteEvent(event.get());
      // The last reference, unless a canceller holds one: destroying the
      // record runs its sr, which must not find the lock held.
      event.reset();

      ready_component_list_sl_.ExclusiveAcquire();
      if (Atomic::Increment(&component->num_executing_, -1) == 0 &&
          component->thread_num_executing_map_->size() >
              kMaxThreadCountEntries) {
        component->thread_num_executing_map_->Clear();
      }
      if (!component->in_ready_list_) {
        Atomic::Store(&component->in_ready_list_, true);
        examining_component_list_.PushBack(component);
        if (ready_components_start_time_usecs_ == 0) {
          Atomic::Store(&ready_components_start_time_usecs_,
                        BusyPeriodNowUsecs());
        }
      }
    }
    ready_component_list_sl_.Release();
    if (ListenLevelReleased(worker_state)) return;

    if (!epoll_just_waited) IssueEpollWait(worker_state, /*can_block=*/false);
    epoll_just_waited = false;

    ready_component_list_sl_.ExclusiveAcquire();
    UpdateExaminingList();
    if (!examining_component_list_.empty()) continue;

    // Nothing is ready: the busy period ends.
    if (FLAGS_event_driver_determine_running_threads_dynamically &&
        ready_components_start_time_usecs_ != 0) {
      const int64_t now_usecs = MonotonicTime::NowUsecs();
      ready_sliding_stat_.AddTimeValue(
          now_usecs - ready_components_start_time_usecs_, now_usecs);
    }
    Atomic::Store(&ready_components_start_time_usecs_, int64_t{0});
    ready_component_list_sl_.Release();
    epoll_just_waited = MaybeBlockWorker(worker_state);
    ready_component_list_sl_.ExclusiveAcquire();
  }
}

void EventDriver::UpdateExaminingList() {
  // Due timers are taken out under the set's lock and queued after it is
  // released, so the set's lock never nests a queue's.
  std::vector<std::shared_ptr<EventState>> due;
  {
    ScopedSpinLocker locker(&future_event_set_sl_, /*is_exclusive=*/true);
    if (!future_event_set_.empty()) {
      const int64_t now_usecs = MonotonicTime::NowUsecs();
      while (!future_event_set_.empty() &&
             (*future_event_set_.begin())->deadline_usecs <= now_usecs) {
        due.push_back(*future_event_set_.begin());
        future_event_set_.erase(future_event_set_.begin());
      }
    }
  }
  for (std::shared_ptr<EventState>& event : due) {
    Component* const component = event->component;
    AddReadyEventToComponent(component, std::move(event),
                             /*ready_component_list_lock_held=*/true);
  }
  examining_component_list_.Splice(&not_examining_component_list_);
  Atomic::Increment(&current_epoch_, 1);
}

std::shared_ptr<int32_t> EventDriver::ThreadExecutionCount(
    Component* component) {
  const uint64_t self = static_cast<uint64_t>(pthread_self());
  ConcurrentHashMap<uint64_t, int32_t>* map =
      component->thread_num_executing_map_.get();
  std::shared_ptr<int32_t> count = map->Find(self);
  if (count == nullptr) {
    map->Insert(self, 0);
    count = map->Find(self);
    CHECK(count != nullptr);
  }
  return count;
}

void EventDriver::MaybeExecuteEvent(EventState* event_state) {
  Closure cb = std::move(event_state->cb);
  ScopedRunner forget_event_id;
  if (event_state->event_id >= 0) {
    forget_event_id.Reset([this, event_id = event_state->event_id] {
      event_map_->Erase(event_id);
    });
  }
  Component* const component = event_state->component;
  if (Atomic::Load(&component->incarnation_) !=
      event_state->component_incarnation) {
    return;
  }
  // Once destruction has begun no event starts.
  if (Atomic::Load(&destructor_activated_)) return;
  if (Atomic::CompareAndSwap(
          &event_state->status, int32_t{EventState::kScheduled},
          int32_t{EventState::kExecuting}) != EventState::kScheduled) {
    return;  // cancelled
  }

  const bool may_block = Atomic::Load(&component->may_block_);
  if (may_block) Atomic::Increment(&curr_running_workers_, -1);
  // Another worker may take over the loop while this one is busy.
  MaybeUnblockWorker(nullptr);
  const std::shared_ptr<int32_t> count = ThreadExecutionCount(component);
  Atomic::Increment(count.get(), 1);
  // Memory the system refused an event ends nothing: the event goes, the
  // loop goes on (DoWorkAndMaybeCatchException; a raw log line allocates
  // nothing).
  try {
    cb();
  } catch (const std::bad_alloc&) {
    RAW_LOG(ERROR, "%s: out of memory, the event was dropped", kExceptionLog);
  }
  Atomic::Increment(count.get(), -1);
  if (may_block) Atomic::Increment(&curr_running_workers_, 1);
}

bool EventDriver::IssueEpollWait(WorkerState* worker_state, bool can_block) {
  for (;;) {
    const EpollState state = LoadEpollState();
    EpollState claimed;
    claimed.uint128_rep = 0;
    if (can_block) {
      if (state.lock_var != 0) return false;
      claimed.lock_var = -1;
      claimed.epoll_thid = worker_state->thread_id;
    } else {
      if (state.lock_var < 0) return false;
      claimed.lock_var = state.lock_var + 1;
    }
    if (Atomic::BoolCompareAndSwap128(&epoll_state_.uint128_rep,
                                      state.uint128_rep, claimed.uint128_rep)) {
      break;
    }
  }

  int timeout_msecs = 0;
  bool blocked = false;
  if (can_block && WorkerCanBlock(/*is_epoll=*/true, worker_state)) {
    Atomic::Increment(&curr_running_workers_, -1);
    // Work that arrived after the claim found the claim and will write to
    // the pipe; work that arrived before is seen here.
    if (Atomic::Load(&ready_components_start_time_usecs_) != 0) {
      Atomic::Increment(&curr_running_workers_, 1);
    } else {
      blocked = true;
      ScopedSpinLocker locker(&future_event_set_sl_, /*is_exclusive=*/false);
      const bool has_deadline = !future_event_set_.empty();
      timeout_msecs = BlockingWaitTimeoutMsecs(
          has_deadline,
          has_deadline ? (*future_event_set_.begin())->deadline_usecs : 0,
          has_deadline ? MonotonicTime::NowUsecs() : 0);
    }
  }

  struct epoll_event ev;
  // An error (an interrupted wait) is ignored: the loop goes on.
  const int ret = epoll_wait(epoll_desc_, &ev, 1, timeout_msecs);
  CHECK(ret <= 1);
  if (blocked) Atomic::Increment(&curr_running_workers_, 1);
  if (ret == 1) {
    if (ev.data.u64 == static_cast<uint64_t>(self_pipe_[0])) {
      DrainPipe();
    } else {
      ProcessEpollEvent(ev);
    }
  }

  for (;;) {
    const EpollState state = LoadEpollState();
    EpollState released;
    released.uint128_rep = 0;
    if (state.lock_var >= 0) released.lock_var = state.lock_var - 1;
    if (Atomic::BoolCompareAndSwap128(&epoll_state_.uint128_rep,
                                      state.uint128_rep,
                                      released.uint128_rep)) {
      return true;
    }
  }
}

std::shared_ptr<EventDriver::DescriptorState> EventDriver::FindDescriptor(
    int desc) {
  const std::shared_ptr<std::shared_ptr<DescriptorState>> found =
      descriptor_map_->Find(desc);
  if (found == nullptr) return nullptr;
  const std::shared_ptr<DescriptorState> desc_state = *found;
  CHECK(desc_state);
  return desc_state;
}

bool EventDriver::IsRegistered(const DescriptorState* desc_state) {
  const std::shared_ptr<std::shared_ptr<DescriptorState>> found =
      descriptor_map_->Find(desc_state->desc);
  return found != nullptr && found->get() == desc_state;
}

Error EventDriver::RegisterDescriptor(int desc, uint32_t desired_epoll_events,
                                      std::function<void(uint32_t)> cb,
                                      Component* component) {
  if (Atomic::Load(&destructor_activated_)) return Error();
  if (component == nullptr) component = default_component_;
  // The replaced callback, destroyed on the way out once the record's lock
  // is released: its owner's destructor may call back into the driver for
  // this very descriptor (unregister it, say) and would deadlock on it.
  std::function<void(uint32_t)> replaced_cb;
  for (;;) {
    if (std::shared_ptr<DescriptorState> desc_state = FindDescriptor(desc)) {
      ScopedSpinLocker locker(&desc_state->sl, /*is_exclusive=*/true);
      // Unregistered meanwhile: look again.
      if (!IsRegistered(desc_state.get())) continue;
      replaced_cb = std::exchange(desc_state->cb, std::move(cb));
      desc_state->component = component;
      desc_state->component_incarnation =
          Atomic::Load(&component->incarnation_);
      desc_state->interesting_epoll_events = desired_epoll_events;
      // The callback's end re-arms with the new interest.
      if (desc_state->cb_in_progress) return Error();
      locker.Release();
      return ExecuteEpollCtl(desc_state.get(), /*unset_cb_in_progress=*/false);
    }
    auto desc_state = std::make_shared<DescriptorState>(
        desc, static_cast<uint32_t>(
                  Atomic::Increment(&next_descriptor_generation_, 1)));
    desc_state->cb = std::move(cb);
    desc_state->component = component;
    desc_state->component_incarnation = Atomic::Load(&component->incarnation_);
    desc_state->interesting_epoll_events = desired_epoll_events;
    if (!descriptor_map_->Insert(desc, desc_state)) {
      // Another registration came first: update that one.
      cb = std::move(desc_state->cb);
      continue;
    }
    return ExecuteEpollCtl(desc_state.get(), /*unset_cb_in_progress=*/false);
  }
}

void EventDriver::UnregisterDescriptor(int desc) {
  const std::shared_ptr<DescriptorState> desc_state = FindDescriptor(desc);
  if (desc_state == nullptr) return;
  ScopedSpinLocker locker(&desc_state->sl, /*is_exclusive=*/true);
  if (!IsRegistered(desc_state.get())) return;
  // Removed at once, also while a callback is in progress: the caller may
  // close desc as soon as this returns, and the number may then be given to
  // another descriptor and registered anew. The driver touches desc no
  // more; the new registration gets a record of its own; a callback that
  // has not started is dropped when a worker reaches it (a running one
  // finishes), and its end re-arms nothing. While a callback is in progress
  // the kernel registration is disarmed already.
  // ENOENT: the removal after a stale event (ProcessEpollEvent) took the
  // kernel registration, and its re-arm has not come yet.
  if (getpid() == pid_ &&
      epoll_ctl(epoll_desc_, EPOLL_CTL_DEL, desc, NULL) != 0 &&
      !desc_state->cb_in_progress) {
    PCHECK(errno == ENOENT);
  }
  descriptor_map_->Erase(desc);
}

Error EventDriver::ExecuteEpollCtl(DescriptorState* desc_state,
                                   bool unset_cb_in_progress) {
  // A forked child shares the epoll instance with its parent.
  CHECK(getpid() == pid_);
  const int desc = desc_state->desc;
  ScopedSpinLocker locker(&desc_state->sl, /*is_exclusive=*/true);
  if (unset_cb_in_progress) desc_state->cb_in_progress = false;
  // Unregistered, or registered anew with a record of its own.
  if (!IsRegistered(desc_state)) return Error();
  // The component was deactivated since the registration.
  if (Atomic::Load(&desc_state->component->incarnation_) !=
      desc_state->component_incarnation) {
    epoll_ctl(epoll_desc_, EPOLL_CTL_DEL, desc, NULL);
    descriptor_map_->Erase(desc);
    return Error();
  }
  // Armed again only when the callback in progress returns.
  if (desc_state->cb_in_progress) return Error();
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = desc_state->interesting_epoll_events | EPOLLONESHOT;
  ev.data.u64 = DescriptorEventData(desc, desc_state->generation);
  if (epoll_ctl(epoll_desc_, EPOLL_CTL_MOD, desc, &ev) == 0) return Error();
  PCHECK(errno == ENOENT);
  if (AddToEpollSet(budgets_.descriptor_watches.get(), epoll_desc_, desc,
                    &ev) == 0) {
    return Error();
  }
  // Out of kernel memory or at the user's limit of watches: a record left
  // behind would wait for events that never come, so it goes, and the
  // owner hears of the refusal instead of the process ending.
  const Error refusal =
      SystemRefusal("unable to watch a descriptor", errno);
  descriptor_map_->Erase(desc);
  return refusal;
}

void EventDriver::RearmAndLogRefusal(DescriptorState* desc_state,
                                     bool unset_cb_in_progress) {
  const Error error = ExecuteEpollCtl(desc_state, unset_cb_in_progress);
  if (!error.Ok()) {
    FORK_SAFE_LOG(ERROR) << "Descriptor " << desc_state->desc
                         << " is no longer watched: " << error.error_msg();
  }
}

void EventDriver::ProcessEpollEvent(const struct epoll_event& ev) {
  const int desc = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
  const uint32_t generation = static_cast<uint32_t>(ev.data.u64 >> 32);
  std::shared_ptr<DescriptorState> desc_state = FindDescriptor(desc);
  if (desc_state == nullptr) {
    FORK_SAFE_LOG(WARNING) << "Received epoll event on unregistered descriptor "
                           << desc;
    epoll_ctl(epoll_desc_, EPOLL_CTL_DEL, desc, NULL);
    // A registration that appeared meanwhile may just have lost its kernel
    // registration to the removal above.
    desc_state = FindDescriptor(desc);
    if (desc_state != nullptr) {
      RearmAndLogRefusal(desc_state.get(), /*unset_cb_in_progress=*/false);
    }
    return;
  }
  // Reported for an earlier registration of this number, already removed
  // from the epoll set; the current one has a kernel registration of its
  // own.
  if (desc_state->generation != generation) return;

  ScopedSpinLocker locker(&desc_state->sl, /*is_exclusive=*/true);
  if (!IsRegistered(desc_state.get())) return;
  if (desc_state->cb_in_progress) {
    FORK_SAFE_LOG(WARNING) << "Epoll events " << ev.events << " seen on desc "
                           << desc << " when a callback is already in progress";
    return;
  }
  Component* const component = desc_state->component;
  if (Atomic::Load(&component->incarnation_) !=
      desc_state->component_incarnation) {
    epoll_ctl(epoll_desc_, EPOLL_CTL_DEL, desc, NULL);
    descriptor_map_->Erase(desc);
    return;
  }
  desc_state->cb_in_progress = true;
  const uint32_t interesting =
      desc_state->interesting_epoll_events | EPOLLERR | EPOLLHUP;
  const uint32_t events = ev.events & interesting;
  if (events == 0) {
    FORK_SAFE_LOG(WARNING)
        << "Mismatch of interesting and received epoll events on "
        << "desc " << desc << " interesting=" << interesting
        << " received=" << ev.events;
    locker.Release();
    RearmAndLogRefusal(desc_state.get(), /*unset_cb_in_progress=*/true);
    return;
  }
  auto event_state = std::make_shared<EventState>(
      [this, desc_state, cb = desc_state->cb, events] {
        // Unregistered before it started: the caller may have closed the
        // descriptor, and its number may belong to someone else by now.
        if (!IsRegistered(desc_state.get())) return;
        cb(events);
      },
      component, /*deadline_usecs=*/0, /*event_id=*/-1);
  // Runs when the record goes, whether the callback ran or was dropped.
  event_state->sr.Reset([this, desc_state] {
    RearmAndLogRefusal(desc_state.get(), /*unset_cb_in_progress=*/true);
  });
  locker.Release();
  // No wake-up: this worker runs the loop next.
  AddReadyEventToComponent(component, std::move(event_state),
                           /*ready_component_list_lock_held=*/false);
}

void EventDriver::RegisterSignal(
    int signal_number, std::function<void(const signalfd_siginfo*)> cb,
    Component* component) {
  if (Atomic::Load(&destructor_activated_)) return;
  // Held until the descriptor is registered, so the signalfd stays open.
  std::shared_ptr<SignalState> signal_state;
  // The replaced callback, destroyed after the lock is released: its
  // owner's destructor may call back into the driver (unregister the
  // signal, say) and would deadlock on it.
  std::function<void(const signalfd_siginfo*)> replaced_cb;
  {
    ScopedSpinLocker locker(&signal_map_sl_, /*is_exclusive=*/true);
    std::shared_ptr<SignalState>& entry = signal_map_[signal_number];
    if (entry != nullptr) {
      replaced_cb = std::exchange(entry->cb, std::move(cb));
    } else {
      const sigset_t mask = OneSignalSet(signal_number);
      CHECK_EXPANDED(pthread_sigmask(SIG_BLOCK, &mask, NULL) == 0);
      const int signal_desc = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
      PCHECK(signal_desc >= 0);
      entry = std::make_shared<SignalState>(signal_desc, std::move(cb));
    }
    signal_state = entry;
  }
  // Fatal like a refused signalfd: signals are read by tools and tests.
  const Error error = RegisterDescriptor(
      signal_state->signal_desc, EPOLLIN,
      [this, signal_number](uint32_t epoll_events) {
        SignalHandler(epoll_events, signal_number);
      },
      component);
  CHECK(error.Ok()) << error.error_msg();
}

void EventDriver::UnregisterSignal(int signal_number) {
  std::shared_ptr<SignalState> signal_state;
  {
    ScopedSpinLocker locker(&signal_map_sl_, /*is_exclusive=*/true);
    auto it = signal_map_.find(signal_number);
    if (it == signal_map_.end()) return;
    const sigset_t mask = OneSignalSet(signal_number);
    CHECK_EXPANDED(pthread_sigmask(SIG_UNBLOCK, &mask, NULL) == 0);
    signal_state = std::move(it->second);
    signal_map_.erase(it);
  }
  // Unregistered before the record (and with it the signalfd) goes: once
  // closed, the number may be given to another descriptor.
  UnregisterDescriptor(signal_state->signal_desc);
}

void EventDriver::SignalHandler(uint32_t epoll_events, int signal_number) {
  CHECK(epoll_events & EPOLLIN);
  std::shared_ptr<SignalState> signal_state;
  std::function<void(const signalfd_siginfo*)> cb;
  {
    ScopedSpinLocker locker(&signal_map_sl_, /*is_exclusive=*/false);
    auto it = signal_map_.find(signal_number);
    if (it == signal_map_.end()) {
      FORK_SAFE_LOG(WARNING) << "Unexpected signal " << signal_number
                             << " received - possibly due to races";
      return;
    }
    signal_state = it->second;
    cb = signal_state->cb;
  }
  for (;;) {
    struct signalfd_siginfo fdsi;
    const ssize_t ret = read(signal_state->signal_desc, &fdsi, sizeof(fdsi));
    if (ret < 0) {
      if (errno == EAGAIN) return;  // every pending signal is consumed
      if (errno == EINTR) continue;
      PLOG(FATAL) << "Read failed";
    }
    CHECK(ret * 1U == sizeof(fdsi));
    CHECK(fdsi.ssi_signo == signal_number * 1U);
    cb(&fdsi);
  }
}

void EventDriver::DrainPipe() {
  char buf[kPipeDrainBytes];
  if (read(self_pipe_[0], buf, sizeof(buf)) < 0) {
    PCHECK(errno == EINTR || errno == EAGAIN);
  }
}

bool EventDriver::MaybeBlockWorker(WorkerState* worker_state) {
  if (EpollLockVar() < 0) {
    MaybeIssueFutexWait(worker_state);
    return false;
  }
  return IssueEpollWait(worker_state, /*can_block=*/true);
}

void EventDriver::MaybeIssueFutexWait(WorkerState* worker_state) {
  int32_t* const word = worker_state->futex_var.get();
  // Published before the checks below: a waker that misses them finds the
  // word and wakes it.
  Atomic::Store(word, 0);
  {
    ScopedSpinLocker locker(&futex_wait_map_sl_, /*is_exclusive=*/true);
    futex_wait_map_[worker_state->thread_id] = worker_state->futex_var;
    Atomic::Increment(&num_parked_workers_, 1);
  }
  if (WorkerCanBlock(/*is_epoll=*/false, worker_state)) {
    Atomic::Increment(&curr_running_workers_, -1);
    if (Atomic::Load(&ready_components_start_time_usecs_) == 0) {
      Futex::Wait(word, 0);
    }
    Atomic::Increment(&curr_running_workers_, 1);
  }
  ScopedSpinLocker locker(&futex_wait_map_sl_, /*is_exclusive=*/true);
  futex_wait_map_.erase(worker_state->thread_id);
  Atomic::Increment(&num_parked_workers_, -1);
}

bool EventDriver::WorkerCanBlock(bool is_epoll, WorkerState* worker_state) {
  if (Atomic::Load(&ready_components_start_time_usecs_) != 0) return false;
  // Nobody waits in epoll: this worker should go there instead of parking.
  if (!is_epoll && EpollLockVar() == 0) return false;
  return !ListenLevelReleased(worker_state);
}

void EventDriver::MaybeUnblockWorker(const pthread_t* thid_ptr) {
  if (thid_ptr != nullptr) {
    std::shared_ptr<int32_t> futex_var;
    {
      ScopedSpinLocker locker(&futex_wait_map_sl_, /*is_exclusive=*/false);
      auto it = futex_wait_map_.find(*thid_ptr);
      if (it != futex_wait_map_.end()) futex_var = it->second;
    }
    if (futex_var != nullptr) {
      WakeFutex(futex_var);
      return;
    }
    const EpollState state = LoadEpollState();
    if (state.lock_var < 0 && pthread_equal(state.epoll_thid, *thid_ptr)) {
      WriteToPipe();
    }
    return;
  }

  // No ready work, and a worker already waits or polls in epoll.
  if (Atomic::Load(&ready_components_start_time_usecs_) == 0 &&
      EpollLockVar() != 0) {
    return;
  }
  if (FLAGS_event_driver_determine_running_threads_dynamically) {
    const int32_t running = Atomic::Load(&curr_running_workers_);
    if (running > 0 && running >= Atomic::Load(&desired_running_workers_)) {
      return;
    }
  }
  // A parked worker is preferred to disturbing the epoll waiter. The count
  // is published before a parking worker checks for work, so reading it
  // without the lock misses nobody who would sleep.
  if (Atomic::Load(&num_parked_workers_) > 0) {
    std::shared_ptr<int32_t> futex_var;
    {
      ScopedSpinLocker locker(&futex_wait_map_sl_, /*is_exclusive=*/false);
      if (!futex_wait_map_.empty()) futex_var = futex_wait_map_.begin()->second;
    }
    if (futex_var != nullptr) {
      WakeFutex(futex_var);
      return;
    }
  }
  if (EpollLockVar() < 0 &&
      Atomic::Load(&ready_components_start_time_usecs_) != 0) {
    WriteToPipe();
  }
}

void EventDriver::WakeFutex(const std::shared_ptr<int32_t>& futex_var) {
  // Counted before the store of 1, which lets a worker that has not gone
  // to sleep yet run at once, before this thread gets further.
  Atomic::Increment(&futex_wakeups_, int64_t{1});
  // A word at 1 has a wake pending already: no wake is made.
  if (Atomic::CompareAndSwap(futex_var.get(), 0, 1) != 0) {
    Atomic::Increment(&futex_wakeups_, int64_t{-1});
    return;
  }
  PCHECK(syscall(SYS_futex, futex_var.get(), FUTEX_WAKE_PRIVATE, 1, NULL, NULL,
                 0) >= 0);
}

void EventDriver::WriteToPipe() {
  const char byte = 0;
  // Counted before the write: the woken worker may run, and its work be
  // seen done, before this thread gets past the write.
  Atomic::Increment(&pipe_wakeups_, int64_t{1});
  for (;;) {
    const ssize_t ret = write(self_pipe_[1], &byte, 1);
    if (ret == 1) return;
    CHECK(ret < 0);
    // A full pipe: a wake is pending already, and this one was not made.
    if (errno == EAGAIN) {
      Atomic::Increment(&pipe_wakeups_, int64_t{-1});
      return;
    }
    if (errno == EINTR) continue;
    CHECK_EXPANDED(errno == EINTR)
        << " writing to the wake-up pipe: " << strerror(errno);
  }
}

bool EventDriver::ListenLevelReleased(WorkerState* worker_state) {
  ScopedSpinLocker locker(&worker_state->sl, /*is_exclusive=*/false);
  return worker_state->unblocked_nesting_set.count(
             worker_state->listen_nesting) > 0;
}

EventDriver::EpollState EventDriver::LoadEpollState() {
  EpollState state;
  state.uint128_rep = Atomic::Load128(&epoll_state_.uint128_rep);
  return state;
}

int64_t EventDriver::BusyPeriodNowUsecs() {
  return FLAGS_event_driver_determine_running_threads_dynamically
             ? MonotonicTime::NowUsecs()
             : MonotonicTime::ApproxNowUsecs();
}

EventDriver::Component::Component(EventDriver* ed)
    : ed_(ed),
      event_q_(std::make_shared<EventQueue>(
          FLAGS_concurrent_queue_default_GC_threshold)),
      thread_num_executing_map_(
          std::make_shared<ConcurrentHashMap<uint64_t, int32_t>>(
              FLAGS_concurrent_hash_map_default_GC_threshold,
              /*can_reduce_bucket_count=*/false)) {}

void EventDriver::Component::Add(Closure cb) { Add(std::move(cb), 0); }

int64_t EventDriver::Component::Add(Closure cb, int interval_msecs) {
  return ed_->Add(std::move(cb), interval_msecs, this);
}

void EventDriver::Component::ExecuteOrAdd(Closure cb) {
  ed_->ExecuteOrAdd(std::move(cb), this);
}

ClosureRunner::CancelResult EventDriver::Component::Cancel(int64_t event_id) {
  return ed_->Cancel(event_id);
}

bool EventDriver::Component::IsWorkerThread(ThreadId id) {
  const std::shared_ptr<int32_t> count = thread_num_executing_map_->Find(
      static_cast<uint64_t>(id.native_handle()));
  return count != nullptr && Atomic::Load(count.get()) > 0;
}

bool EventDriver::Component::StackExceedsThreshold() {
  if (!IsWorkerThread(ThreadId::Self())) return false;
  return ListenStackDepth(static_cast<const char*>(
             __builtin_frame_address(0))) > thread_stack_size_threshold;
}

std::pair<int, bool> EventDriver::Component::MaxConcurrency() const {
  const int32_t max_threads = Atomic::Load(&max_threads_);
  if (max_threads >= 1) return {max_threads, false};
  return ed_->MaxConcurrency();
}

namespace {

// A component handed out as a standalone runner. It keeps the driver alive,
// and with ownership deactivates the component when it goes.
class EncapsulatedComponent : public ClosureRunner {
 public:
  EncapsulatedComponent(std::shared_ptr<const EventDriver> ed,
                        EventDriver::Component* component,
                        bool assume_ownership)
      : ed_(std::move(ed)),
        component_(component),
        assume_ownership_(assume_ownership) {}

  ~EncapsulatedComponent() override {
    // Callbacks wrapped by this runner must not reach a deactivated
    // component, nor a driver this was the last holder of.
    mutable_callback_muter()->MuteCallbacks();
    mutable_callback_muter()->WaitForCompletion(__FILE__, __LINE__);
    if (assume_ownership_) component_->Deactivate();
  }

  using ClosureRunner::Add;
  void Add(Closure cb) override { component_->Add(std::move(cb)); }
  void ExecuteOrAdd(Closure cb) override {
    component_->ExecuteOrAdd(std::move(cb));
  }
  int64_t Add(Closure cb, int interval_msecs) override {
    return component_->Add(std::move(cb), interval_msecs);
  }
  CancelResult Cancel(int64_t event_id) override {
    return component_->Cancel(event_id);
  }
  bool IsWorkerThread(ThreadId id) override {
    return component_->IsWorkerThread(id);
  }
  bool StackExceedsThreshold() override {
    return component_->StackExceedsThreshold();
  }
  std::pair<int, bool> MaxConcurrency() const override {
    return component_->MaxConcurrency();
  }

 private:
  const std::shared_ptr<const EventDriver> ed_;
  EventDriver::Component* const component_;
  const bool assume_ownership_;
};

}  // namespace

std::shared_ptr<ClosureRunner> EventDriver::EncapsulateComponent(
    std::shared_ptr<const EventDriver> ed, Component* component,
    bool assume_ownership) {
  return std::make_shared<EncapsulatedComponent>(std::move(ed), component,
                                                 assume_ownership);
}

}  // namespace thread
}  // namespace talvenor
