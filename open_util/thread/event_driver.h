// EventDriver: the epoll-based event loop and the system's principal
// ClosureRunner. A set of worker threads share one loop: each pass they run
// the queued events of the driver's components, poll one epoll instance,
// move due timers to the ready queues, and sleep when there is nothing to
// do. Exactly one idle worker blocks in epoll_wait; the other idle workers
// park on futex words of their own and are woken one at a time as work
// arrives.
//
// Work is grouped in Components: sub-executors of one driver, each with its
// own first-in first-out event queue, an optional cap on how many of its
// events run at the same time, and a flag saying its events may block. A
// component with a cap of 1 is a strand: its events run one at a time, each
// starting after the previous one finished, in the order they were queued.
// Operations of the driver that name no component use its default component
// (no cap, not blocking).
//
// Passes: an event queued while a pass runs carries the next pass's number,
// so each pass runs at most the events that were ready when it began, and
// between two passes every worker polls the epoll instance once. A
// component with a steady stream of new events cannot starve the others.
//
// Besides immediate events the driver runs delayed events (timers, which
// Cancel withdraws by id), a callback per registered file descriptor each
// time epoll reports it ready, and a callback per delivered signal (through
// a signalfd). On a worker, ExecuteOrAdd runs a closure at once instead of
// queueing it while the component allows it and the stack is shallow.
//
// Workers are the threads of the pool the driver starts when it is made
// (none when it is asked for 0) and any thread that calls Listen. Any thread
// may call every operation. The driver owns its components; they live until it
// dies. Destruction stops every worker and drops every event that has not
// started; from the moment it begins, Add, ExecuteOrAdd, RegisterDescriptor
// and RegisterSignal drop their work. The driver must not be destroyed on
// one of its own workers, nor while another thread is still inside one of
// its calls other than Listen (an Add whose closure has already run may not
// have returned yet): the owner joins or waits for such callers first.
//
// Fork. A driver belongs to the process that built it: its workers exist
// only there, and its epoll instance is shared with any child made by
// fork(). A child must not call or destroy a driver its parent built
// (registering a descriptor there is fatal); it builds drivers of its own.

#ifndef OPEN_UTIL_THREAD_EVENT_DRIVER_H_
#define OPEN_UTIL_THREAD_EVENT_DRIVER_H_

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "gflags/gflags.h"
#include "open_util/base/sliding_window_stat.h"
#include "open_util/thread/closure_runner.h"
#include "open_util/thread/concurrent_hash_map.h"
#include "open_util/thread/concurrent_queue.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/spin_lock.h"
#include "open_util/thread/thread_id.h"
#include "open_util/thread/thread_pool.h"
#include "plugins/base/error.h"

DECLARE_int32(event_driver_stack_threshold_percentage);
DECLARE_bool(event_driver_determine_running_threads_dynamically);
DECLARE_int32(event_driver_desired_running_workers_load_increment);
DECLARE_bool(event_driver_allow_inline_execution_for_blocking_event);
DECLARE_double(event_driver_ready_pct_lower_threshold);
DECLARE_double(event_driver_ready_pct_higher_threshold);

namespace talvenor {
namespace thread {

class EventDriver : public ClosureRunner {
 public:
  using Ptr = std::shared_ptr<EventDriver>;

  class Component;

  // Makes a driver: its epoll instance and wake-up pipe, and
  // initial_worker_threads workers (none for 0); returns once all of them
  // are inside the loop. name names the driver and its worker pool.
  // min_desired_running_workers (raised to 1) is the floor of the adaptive
  // running-worker count. When the system refuses a descriptor or a worker
  // (a process's descriptor or thread limit), returns kUnknownError with
  // the refusal and its cause ("unable to create an epoll instance: Too
  // many open files") having released what was made; *ed is then
  // untouched. The driver's thread starts and watches go through
  // `budgets` (refusal_budget.h), which it hands on (budgets()).
  static plugins::Error Create(int initial_worker_threads,
                               const std::string& name,
                               int min_desired_running_workers, Ptr* ed,
                               const RefusalBudgets& budgets = {});

  // As Create, for tests and tools that cannot go on without the driver: a
  // refusal is fatal.
  EventDriver(int initial_worker_threads, const std::string& name,
              int min_desired_running_workers,
              const RefusalBudgets& budgets = {});

  // The budgets the driver was made with, for the units that work for its
  // owner and start threads of their own (a gRPC client's poller, the
  // compute pool), so that the owner's limits hold for them as well.
  const RefusalBudgets& budgets() const { return budgets_; }

  // Releases every worker and waits until each has left its Listen; events
  // not yet started never run and are destroyed here. Fatal on a worker of
  // this driver.
  ~EventDriver() override;

  // A component owned by the driver (never deleted by callers). max_threads
  // below 1 means no cap. Deactivated components are reused.
  Component* CreateComponent(int max_threads, bool may_block);

  // Drops the component's queued events, stops every event queued on it so
  // far from running, and hands it back for reuse. Called once per
  // component, when its user goes away; a second call is fatal.
  void DeactivateComponent(Component* component);

  // Makes the calling thread a worker: runs closure (if not empty) once,
  // then the loop, until UnblockListen releases this nesting level or the
  // destructor releases every level. May be nested from inside an event.
  // Refused (with a warning, closure not run) once destruction has begun.
  void Listen(Closure closure);

  // Asks worker_thid's Listen at nesting level listen_nesting (its current
  // level when negative) to return. Nothing happens when the thread is not
  // a worker or is not that deep.
  void UnblockListen(int listen_nesting, pthread_t worker_thid);

  // The Listen nesting level of worker_thid (0 inside its outermost
  // Listen); -1 when the thread is not a worker.
  int ListenNesting(pthread_t worker_thid);

  // Components created so far, deactivated ones included.
  int64_t NumComponents();

  using ClosureRunner::Add;
  // Queues cb on the default component.
  void Add(Closure cb) override;
  // With interval_msecs < 1, as Add(cb), returning -1. Otherwise runs cb
  // once on the default component after at least interval_msecs
  // milliseconds and returns its event id: ids of one driver start at 0 and
  // grow by one per delayed event; events with equal deadlines run in the
  // order added. Once destruction has begun cb is dropped and -1 returned.
  int64_t Add(Closure cb, int interval_msecs) override;

  // The default component's ExecuteOrAdd (see Component::ExecuteOrAdd).
  void ExecuteOrAdd(Closure cb) override;

  // Withdraws a delayed event of any component of this driver: kCanceled
  // when it had not started (it never runs), kExecuting when it is running
  // now, kNonExistent otherwise (never issued, -1, finished, cancelled).
  CancelResult Cancel(int64_t event_id) override;

  // Whether id is a thread inside this driver's Listen.
  bool IsWorkerThread(ThreadId id) override;

  // On a worker: whether the stack below its outermost Listen is deeper
  // than the inline threshold (event_driver_stack_threshold_percentage of
  // the stack it really has, at most threadpool_per_thread_default_stack_size
  // counted). False on any other thread.
  bool StackExceedsThreshold() override;

  // {worker count, true}: threads may join through Listen.
  std::pair<int, bool> MaxConcurrency() const override;

  // Watches desc for desired_epoll_events and runs cb with the reported
  // bits (EPOLLERR and EPOLLHUP are always reported) as an event of
  // component (the default component when null), once per readiness: the
  // descriptor is not watched while its callback is queued or running, and
  // is watched again, level-triggered, when the callback returns. Called
  // for a registered desc (also from inside its own callback), replaces the
  // callback, component and interest; while a callback is in progress the
  // change takes effect when it returns. Ignored once destruction has begun.
  // When the system refuses to watch desc (out of kernel memory, or at the
  // user's limit of watched descriptors, fs.epoll.max_user_watches),
  // returns kUnknownError with the refusal and its cause ("unable to watch
  // a descriptor: No space left on device"): desc is then not registered,
  // not even by an earlier registration, and cb is dropped. A change made
  // while a callback is in progress takes effect later and returns no
  // error; a refusal then (which needs a watch the driver lost in a race
  // with a stale event) is logged and leaves desc unregistered.
  plugins::Error RegisterDescriptor(int desc, uint32_t desired_epoll_events,
                                    std::function<void(uint32_t)> cb,
                                    Component* component = nullptr);
  // Stops watching desc at once; does not close it. A callback that has not
  // started yet never runs; one that is running finishes, and none follows.
  // The driver does not touch desc afterwards: the caller may close it, and
  // register the number anew.
  void UnregisterDescriptor(int desc);

  // Blocks signal_number for the calling thread (threads created later
  // inherit the mask), reads it through a signalfd and runs cb once per
  // delivered signal as an event of component. Other threads must block the
  // signal too, or the kernel may deliver it to them instead; a process
  // normally blocks it before starting any thread. A second registration
  // replaces the callback. Ignored once destruction has begun. A signalfd
  // or a watch of it the system refuses is fatal.
  void RegisterSignal(int signal_number,
                      std::function<void(const signalfd_siginfo*)> cb,
                      Component* component = nullptr);
  // Unblocks signal_number for the calling thread and stops reading it.
  void UnregisterSignal(int signal_number);

  // component of ed as a standalone ClosureRunner that keeps ed alive.
  // With assume_ownership, destroying the runner deactivates the component
  // (its queued closures never run).
  static std::shared_ptr<ClosureRunner> EncapsulateComponent(
      std::shared_ptr<const EventDriver> ed, Component* component,
      bool assume_ownership);

  // One step of the adaptive running-worker count (flag
  // event_driver_determine_running_threads_dynamically), taken once a
  // second: from the current count and whether the previous step raised
  // it, the percentage of the last second with ready work, the number of
  // workers and the floor, with the load increment and the two percentage
  // thresholds of the flags. Above the higher threshold the count grows by
  // 1, then by load_increment on consecutive steps, up to worker_count;
  // below the lower one it shrinks by 1 down to min_count.
  struct DesiredRunningWorkers {
    int count;
    // This step raised the count.
    bool increased;
  };
  static DesiredRunningWorkers NextDesiredRunningWorkers(
      DesiredRunningWorkers current, double busy_pct, int worker_count,
      int min_count, int load_increment, double lower_pct, double higher_pct);

  const std::string& name() const { return name_; }

  // The epoll_wait timeout, in milliseconds, of a worker about to block:
  // -1 (infinite) without a pending timer (has_deadline false); otherwise
  // the time to the earliest deadline, truncated to whole milliseconds, 0
  // when it has passed.
  static int BlockingWaitTimeoutMsecs(bool has_deadline, int64_t deadline_usecs,
                                      int64_t now_usecs);

  // How the workers wait, for tests. A snapshot; it may be stale as soon as
  // it is taken.
  struct WaitStats {
    // Workers registered as parking or parked on their futex words.
    int parked_workers;
    // -1: one worker is in the blocking epoll wait; n > 0: n workers poll.
    int64_t epoll_lock_var;
    // Workers neither parked, nor blocked in epoll, nor in a may-block
    // event.
    int running_workers;
    // Bytes written to the wake-up pipe, and futex wakes of parked
    // workers, since construction.
    int64_t pipe_wakeups;
    int64_t futex_wakeups;
  };
  WaitStats GetWaitStatsForTest();

 private:
  struct EventState;
  struct DescriptorState;
  struct SignalState;
  struct WorkerState;
  // Its values are the records themselves, pushed by shared pointer.
  using EventQueue = ConcurrentQueue<EventState>;

  // Orders delayed events by deadline, equal deadlines by id (the order
  // they were added in).
  struct EventStateComparator {
    bool operator()(const std::shared_ptr<EventState>& a,
                    const std::shared_ptr<EventState>& b) const;
  };

  // A first-in first-out list of components linked through their
  // ready_next_, so listing a component never allocates. A component is in
  // at most one list.
  class ComponentList {
   public:
    bool empty() const { return head_ == nullptr; }
    void PushBack(Component* component);
    // Null when empty.
    Component* PopFront();
    // Moves every component of *other to the back of this list.
    void Splice(ComponentList* other);

   private:
    Component* head_ = nullptr;
    Component* tail_ = nullptr;
  };

  static constexpr size_t kCacheLineBytes = 64;

  // Sets the fields; makes no descriptor and starts no worker.
  EventDriver(const std::string& name, int min_desired_running_workers,
              const RefusalBudgets& budgets);

  // Makes the epoll instance and the wake-up pipe, then starts the workers.
  // What it made before a refusal is released by the destructor.
  plugins::Error Start(int initial_worker_threads);

  // {lock_var, epoll_thid}, read and changed as one 16-byte word: {0, 0}
  // free; {-1, thread} that thread is (about to be) in the blocking
  // epoll_wait; {n, 0} with n > 0: n workers poll with timeout 0.
  union alignas(16) EpollState {
    struct {
      int64_t lock_var;
      pthread_t epoll_thid;
    };
    unsigned __int128 uint128_rep;
  };

  // Head of the lock-free stack of deactivated components: {next, count},
  // changed only by 16-byte compare-and-swap; count grows on every push and
  // pop, so a head that was popped and pushed back is never mistaken for an
  // unchanged one.
  union alignas(16) ComponentFreeListHead {
    struct {
      Component* next;
      uint64_t count;
    };
    unsigned __int128 uint128_rep;
  };

  // The core Add: immediate for interval_msecs < 1, on component (the
  // default component when null). Returns -1 for an immediate event, else
  // the delayed event's id.
  int64_t Add(Closure cb, int interval_msecs, Component* component);
  // The core ExecuteOrAdd, on component (the default component when null).
  void ExecuteOrAdd(Closure cb, Component* component);
  // The adaptive running-worker step, at the start of a pass, at most once
  // a second. ready_component_list_sl_ held.
  void MaybeAdjustDesiredRunningWorkers();

  // Queues event on component and lists the component as ready unless it
  // is listed already or its cap is full. Returns whether a worker should
  // be woken: the event opened a busy period.
  bool AddReadyEventToComponent(Component* component,
                                std::shared_ptr<EventState> event_state,
                                bool ready_component_list_lock_held);

  // Takes every queued event off the component's queue, forgetting the ids
  // of delayed ones, and returns them for the caller to destroy outside any
  // lock.
  std::list<std::shared_ptr<EventState>> DrainComponentQueue(
      Component* component);

  // The loop of one Listen level; returns when that level is released.
  void WorkerLoop(WorkerState* worker_state);
  // Starts a pass: queues due timers and moves the components collected for
  // the next pass into the examining list. ready_component_list_sl_ held.
  void UpdateExaminingList();
  // Runs the event's closure unless it is stale, cancelled or destruction
  // has begun; destroys the closure either way.
  void MaybeExecuteEvent(EventState* event_state);
  // The calling thread's entry of the component's per-thread running count,
  // inserted (at 0) when absent. The caller runs an event of the component,
  // so the map is not cleared meanwhile.
  static std::shared_ptr<int32_t> ThreadExecutionCount(Component* component);

  // One epoll_wait for at most one event: blocking (as the epoll waiter)
  // when can_block, else a poll with timeout 0. Returns false, having done
  // nothing, when the epoll instance is not available in that mode.
  bool IssueEpollWait(WorkerState* worker_state, bool can_block);
  // Dispatches an epoll event on a descriptor other than the wake-up pipe.
  void ProcessEpollEvent(const struct epoll_event& ev);
  // Arms, re-arms or removes desc_state's kernel registration as its
  // fields say; with unset_cb_in_progress, first marks its callback done.
  // A watch the system refuses unregisters desc and is returned.
  plugins::Error ExecuteEpollCtl(DescriptorState* desc_state,
                                 bool unset_cb_in_progress);
  // ExecuteEpollCtl where nobody waits for its outcome (a worker's
  // dispatch, the end of a callback): a refusal is logged, and desc stays
  // unregistered.
  void RearmAndLogRefusal(DescriptorState* desc_state,
                          bool unset_cb_in_progress);
  // The record registered for desc now, or null.
  std::shared_ptr<DescriptorState> FindDescriptor(int desc);
  // Whether desc_state is the record registered for its descriptor now.
  bool IsRegistered(const DescriptorState* desc_state);
  // The callback of a registered signalfd: reads every pending signal.
  void SignalHandler(uint32_t epoll_events, int signal_number);
  // Puts an idle worker to sleep: in the blocking epoll wait if nobody is
  // there, else parked on its futex word. Returns whether it called
  // epoll_wait.
  bool MaybeBlockWorker(WorkerState* worker_state);
  void MaybeIssueFutexWait(WorkerState* worker_state);
  // Whether the worker may sleep now.
  bool WorkerCanBlock(bool is_epoll, WorkerState* worker_state);
  // Wakes *thid_ptr; or (null) one worker if work is waiting and nobody is
  // free to take it.
  void MaybeUnblockWorker(const pthread_t* thid_ptr);
  // Stores 1 into a parked worker's word and wakes it, unless a wake is
  // pending already.
  void WakeFutex(const std::shared_ptr<int32_t>& futex_var);
  // Interrupts the blocking epoll wait through the pipe.
  void WriteToPipe();
  // Empties the pipe after it woke the epoll waiter.
  void DrainPipe();
  // Whether the worker's current Listen level has been released. The
  // caller holds no lock of the worker.
  static bool ListenLevelReleased(WorkerState* worker_state);

  EpollState LoadEpollState();
  int64_t EpollLockVar() { return Atomic::Load(&epoll_state_.lock_var); }
  // Stamps the start of a busy period: the precise clock when the adaptive
  // worker count needs it, else the coarse one.
  static int64_t BusyPeriodNowUsecs();

  bool IsWorkerThread() { return IsWorkerThread(ThreadId::Self()); }

  const pid_t pid_;
  const std::string name_;
  const RefusalBudgets budgets_;
  std::shared_ptr<ThreadPool> initial_worker_pool_;

  SpinLock component_list_sl_;
  std::list<std::shared_ptr<Component>> component_list_;
  Component* default_component_ = nullptr;
  ComponentFreeListHead component_freelist_head_;

  int64_t next_event_id_ = 0;
  // Tells the registrations of one descriptor number apart in epoll event
  // data; 0 is the wake-up pipe's.
  int32_t next_descriptor_generation_ = 0;
  int epoll_desc_ = -1;
  int self_pipe_[2] = {-1, -1};

  SpinLock worker_map_sl_;
  std::unordered_map<pthread_t, std::shared_ptr<WorkerState>> worker_map_;
  int32_t worker_count_ = 0;

  bool destructor_activated_ = false;
  // Threads inside Listen, each counted until its last access to the
  // driver; the destructor sleeps on it until it is 0. Shared with those
  // threads, which wake the destructor after that last access.
  const std::shared_ptr<int32_t> listen_threads_;

  // Guards the two ready lists, every component's num_executing_ and the
  // writes of ready_components_start_time_usecs_. Words that workers change
  // at every event or pass sit on cache lines apart from those every Add
  // reads.
  alignas(kCacheLineBytes) SpinLock ready_component_list_sl_;
  // Ready components collected for the next pass, and those of this pass.
  ComponentList not_examining_component_list_;
  ComponentList examining_component_list_;
  // When the current busy period began; 0 when no component is known to be
  // ready.
  int64_t ready_components_start_time_usecs_ = 0;
  SlidingWindowStat ready_sliding_stat_;
  alignas(kCacheLineBytes) int64_t current_epoch_ = 0;

  alignas(kCacheLineBytes) int32_t curr_running_workers_ = 0;
  const int min_desired_running_workers_;
  int32_t desired_running_workers_;
  int64_t desired_running_workers_approx_time_usecs_ = 0;
  bool desired_running_workers_increased_ = false;

  SpinLock future_event_set_sl_;
  std::set<std::shared_ptr<EventState>, EventStateComparator> future_event_set_;
  std::shared_ptr<ConcurrentHashMap<int, std::shared_ptr<DescriptorState>>>
      descriptor_map_;
  SpinLock signal_map_sl_;
  std::unordered_map<int, std::shared_ptr<SignalState>> signal_map_;
  std::shared_ptr<ConcurrentHashMap<int64_t, std::shared_ptr<EventState>>>
      event_map_;

  alignas(kCacheLineBytes) SpinLock futex_wait_map_sl_;
  std::unordered_map<pthread_t, std::shared_ptr<int32_t>> futex_wait_map_;
  // Entries of futex_wait_map_, readable without its lock.
  int32_t num_parked_workers_ = 0;

  alignas(kCacheLineBytes) EpollState epoll_state_;

  // Wake-ups made, for GetWaitStatsForTest.
  alignas(kCacheLineBytes) int64_t pipe_wakeups_ = 0;
  int64_t futex_wakeups_ = 0;
};

class EventDriver::Component : public ClosureRunner {
 public:
  using ClosureRunner::Add;
  // Queues cb on this component.
  void Add(Closure cb) override;
  // The driver's Add on this component; -1 (cb dropped) when deactivated.
  int64_t Add(Closure cb, int interval_msecs) override;
  // On a worker of the driver, runs cb before returning unless the
  // component may block, the stack is deeper than the inline threshold or
  // the cap is full; an inline run counts against the cap like a queued
  // event. Inside one of this component's own events it runs cb at once
  // whatever the cap. Otherwise, and on any other thread, as Add(cb). A
  // deactivated component drops cb.
  void ExecuteOrAdd(Closure cb) override;
  // The driver's Cancel: event ids are driver-wide.
  CancelResult Cancel(int64_t event_id) override;
  // Whether thread id is running one of this component's events (queued or
  // inline) right now.
  bool IsWorkerThread(ThreadId id) override;
  // The driver's threshold, on a thread inside one of this component's
  // events; false elsewhere.
  bool StackExceedsThreshold() override;
  // {cap, false} with a cap, else {the driver's worker count, true}.
  std::pair<int, bool> MaxConcurrency() const override;

  // The driver's DeactivateComponent(this).
  void Deactivate() { ed_->DeactivateComponent(this); }

  // The driver's descriptor and signal operations on this component.
  plugins::Error RegisterDescriptor(int desc, uint32_t desired_epoll_events,
                                    std::function<void(uint32_t)> cb) {
    return ed_->RegisterDescriptor(desc, desired_epoll_events, std::move(cb),
                                   this);
  }
  void UnregisterDescriptor(int desc) { ed_->UnregisterDescriptor(desc); }
  void RegisterSignal(int signal_number,
                      std::function<void(const signalfd_siginfo*)> cb) {
    ed_->RegisterSignal(signal_number, std::move(cb), this);
  }
  void UnregisterSignal(int signal_number) {
    ed_->UnregisterSignal(signal_number);
  }

  EventDriver* ed() const { return ed_; }
  // Events of this component running now.
  int num_executing() const { return Atomic::Load(&num_executing_); }

 private:
  friend class EventDriver;

  explicit Component(EventDriver* ed);

  EventDriver* const ed_;
  // Set while the component sits in the free list.
  bool deactivated_ = false;
  // Bumped by every deactivation (and reuse); events remember the value
  // they were created under and are dropped when it changed.
  int64_t incarnation_ = 0;
  // Free-list link.
  Component* next_ = nullptr;
  int32_t max_threads_ = -1;
  bool may_block_ = false;
  // Ready events, in order. Popped only under ready_component_list_sl_.
  std::shared_ptr<EventQueue> event_q_;
  // Written under ready_component_list_sl_, at every event: on a cache line
  // apart from the fields every Add reads.
  alignas(kCacheLineBytes) int32_t num_executing_ = 0;
  // Link of the ready list the component is in (under the same lock).
  Component* ready_next_ = nullptr;
  // Per thread (handle), how many events of this component it runs now.
  std::shared_ptr<ConcurrentHashMap<uint64_t, int32_t>>
      thread_num_executing_map_;
  // The component is in a ready list, or a worker that took it from one
  // still decides about it.
  alignas(kCacheLineBytes) bool in_ready_list_ = false;
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_EVENT_DRIVER_H_
