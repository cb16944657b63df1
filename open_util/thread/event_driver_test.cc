#include "open_util/thread/event_driver.h"

#include <alloca.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/scoped_runner.h"
#include "open_util/thread/refusal_budget.h"
#include "open_util/thread/refusal_limit_for_test.h"
#include "open_util/thread/thread_pool.h"
#include "open_util/thread/trigger.h"
#include "open_util/thread/wait_until_for_test.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace thread {
namespace {

// Waits until the driver's workers are all asleep: one in the blocking
// epoll wait, the others parked.
void WaitUntilIdle(EventDriver* ed, int workers) {
  WaitUntil([ed, workers] {
    const EventDriver::WaitStats stats = ed->GetWaitStatsForTest();
    return stats.epoll_lock_var == -1 && stats.parked_workers == workers - 1 &&
           stats.running_workers == 0;
  });
}

// Ends the process with a message if the test has not finished within a
// generous bound: a hang is reported as a failure instead of blocking the
// suite until its time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            LOG(FATAL) << "Watchdog: " << what << " did not finish within "
                       << limit.count() << " s";
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Adds an empty event and waits until it has run: every event queued
// before it on the same queue has been reached, and the worker that ran it
// has passed through the loop, polling epoll, at least once since.
void RunMarker(EventDriver* ed) {
  Trigger ran;
  ed->Add([&ran] { ran.Invoke(1); });
  ran.Wait(1);
}

// A connected pair of non-blocking local stream sockets, closed on
// destruction.
class SocketPair {
 public:
  SocketPair() {
    PCHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd_) == 0);
  }
  ~SocketPair() {
    for (const int fd : fd_) {
      if (fd >= 0) close(fd);
    }
  }
  int fd(int end) const { return fd_[end]; }
  void Close(int end) {
    PCHECK(close(fd_[end]) == 0);
    fd_[end] = -1;
  }
  // Makes the other end readable.
  void WriteByte(int end) {
    const char byte = 'x';
    PCHECK(write(fd_[end], &byte, 1) == 1);
  }
  // Reads everything there is at this end.
  void Drain(int end) {
    char buf[64];
    while (read(fd_[end], buf, sizeof(buf)) > 0) {
    }
  }

 private:
  int fd_[2];
};

TEST(EventDriverTest, ImmediateAddRunsOnceOnAWorker) {
  EventDriver ed(2, "immediate", 1);
  for (const int interval_msecs : {0, -5}) {
    SCOPED_TRACE(interval_msecs);
    std::atomic<int> runs{0};
    std::atomic<bool> on_worker{false};
    Trigger done;
    EXPECT_EQ(ed.Add(
                  [&] {
                    on_worker = ed.IsWorkerThread(ThreadId::Self());
                    runs.fetch_add(1);
                    done.Invoke(1);
                  },
                  interval_msecs),
              -1);
    done.Wait(1);
    // A second run would come before this marker on the same queue.
    Trigger marker;
    ed.Add([&marker] { marker.Invoke(1); });
    marker.Wait(1);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(on_worker.load());
  }
  EXPECT_FALSE(ed.IsWorkerThread(ThreadId::Self()));
}

TEST(EventDriverTest, MaxConcurrencyTable) {
  EventDriver one(1, "one", 1);
  EventDriver four(4, "four", 1);
  struct Case {
    const char* name;
    ClosureRunner* runner;
    std::pair<int, bool> expected;
  };
  const Case cases[] = {
      {"driver with one worker", &one, {1, true}},
      {"driver with four workers", &four, {4, true}},
      {"cap 1", four.CreateComponent(1, false), {1, false}},
      {"cap 3", four.CreateComponent(3, true), {3, false}},
      {"no cap (0)", four.CreateComponent(0, false), {4, true}},
      {"no cap (-1), one worker", one.CreateComponent(-1, true), {1, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.runner->MaxConcurrency(), c.expected) << c.name;
  }
  // The default component and the three above.
  EXPECT_EQ(four.NumComponents(), 4);
  EXPECT_EQ(four.CreateComponent(1, false)->ed(), &four);
}

TEST(EventDriverTest, DeactivatedComponentDropsClosures) {
  EventDriver ed(1, "deactivated", 1);
  EventDriver::Component* component = ed.CreateComponent(-1, false);
  component->Deactivate();
  std::atomic<bool> ran{false};
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(component->Add([&ran, token] { ran = true; }, 0), -1);
  component->Add([&ran, token] { ran = true; });
  // The closures were destroyed, not kept.
  EXPECT_EQ(token.use_count(), 1);
  Trigger marker;
  ed.Add([&marker] { marker.Invoke(1); });
  marker.Wait(1);
  EXPECT_FALSE(ran.load());
}

TEST(EventDriverTest, EventQueuedBeforeDeactivationAndReuseNeverRuns) {
  // No workers: events stay queued until this thread listens.
  EventDriver ed(0, "reuse", 1);
  EventDriver::Component* component = ed.CreateComponent(1, false);
  std::vector<std::string> ran;
  auto token = std::make_shared<int>(0);
  component->Add([&ran, token] { ran.push_back("old"); });
  component->Deactivate();
  EXPECT_EQ(token.use_count(), 1);
  // The deactivated component is handed out again, with the new settings.
  EXPECT_EQ(ed.CreateComponent(-1, false), component);
  EXPECT_EQ(component->MaxConcurrency(), std::make_pair(0, true));
  EXPECT_EQ(ed.NumComponents(), 2);
  component->Add([&ran, &ed] {
    ran.push_back("new");
    ed.UnblockListen(-1, pthread_self());
  });
  ed.Listen(nullptr);
  EXPECT_EQ(ran, std::vector<std::string>{"new"});
}

TEST(EventDriverTest, ZeroWorkersRunNothingUntilAThreadListens) {
  EventDriver ed(0, "zero", 1);
  EXPECT_EQ(ed.MaxConcurrency(), std::make_pair(0, true));
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) ed.Add([&order, i] { order.push_back(i); });
  // No thread exists that could have run them.
  EXPECT_TRUE(order.empty());
  ed.Add([&ed] { ed.UnblockListen(-1, pthread_self()); });

  std::thread listener([&] {
    ed.Listen([&order, &ed] {
      EXPECT_TRUE(ed.IsWorkerThread(ThreadId::Self()));
      EXPECT_EQ(ed.MaxConcurrency(), std::make_pair(1, true));
      order.push_back(-1);
    });
  });
  listener.join();
  ASSERT_EQ(order.size(), 11u);
  // Listen's own closure first, then the events in the order added.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(order[i], i - 1);
  EXPECT_EQ(ed.MaxConcurrency(), std::make_pair(0, true));
}

// The lowest descriptor number free in this process.
int LowestFreeDescriptor() {
  const int fd = dup(2);
  PCHECK(fd >= 0);
  close(fd);
  return fd;
}

// The threads of this process, as the kernel counts them.
int ThreadCount() {
  FILE* file = fopen("/proc/self/status", "r");
  PCHECK(file != nullptr);
  char line[256];
  int threads = -1;
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  fclose(file);
  return threads;
}

// While it lives, this process may open `more` descriptors beyond those it
// holds (the soft limit leaves `more` numbers free below it).
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(int more) {
    PCHECK(getrlimit(RLIMIT_NOFILE, &saved_) == 0);
    int limit = 0;
    for (int free = 0; free < more; ++limit) {
      if (fcntl(limit, F_GETFD) < 0 && errno == EBADF) ++free;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    PCHECK(setrlimit(RLIMIT_NOFILE, &lowered) == 0);
  }
  ~ScopedFileLimit() { PCHECK(setrlimit(RLIMIT_NOFILE, &saved_) == 0); }

 private:
  rlimit saved_;
};

// A driver whose descriptors or workers the system refuses is not made:
// Create fails with the refusal and its cause, having closed the
// descriptors it made and released and joined the workers that had
// started (one of them inside the loop already).
TEST(EventDriverTest, RefusalsFailCreateAndReleaseWhatWasMade) {
  Watchdog watchdog(std::chrono::seconds(60), "refused drivers");
  const struct {
    const char* label;
    int workers;
    int files;           // -1: no limit
    int starts_allowed;  // -1: no limit
    const char* error;
  } kCases[] = {
      {"epoll instance refused", 1, 0, -1,
       "[kUnknownError]: unable to create an epoll instance: Too many open "
       "files"},
      {"wake-up pipe refused", 1, 1, -1,
       "[kUnknownError]: unable to create the wake-up pipe: Too many open "
       "files"},
      {"only worker refused", 1, -1, 0,
       "[kUnknownError]: unable to start a thread: Resource temporarily "
       "unavailable"},
      {"second of two workers refused", 2, -1, 1,
       "[kUnknownError]: unable to start a thread: Resource temporarily "
       "unavailable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const int lowest_free = LowestFreeDescriptor();
    const int threads = ThreadCount();
    EventDriver::Ptr ed;
    plugins::Error error;
    const RefusalBudgets budgets = RefusalBudgets::Made();
    {
      std::unique_ptr<ScopedFileLimit> files;
      if (c.files >= 0) files = std::make_unique<ScopedFileLimit>(c.files);
      std::unique_ptr<ScopedRefusalLimit> starts;
      if (c.starts_allowed >= 0) {
        starts = std::make_unique<ScopedRefusalLimit>(budgets.thread_starts,
                                                      c.starts_allowed);
      }
      error = EventDriver::Create(c.workers, "refused", 1, &ed, budgets);
    }
    EXPECT_EQ(error.ToString(), c.error);
    EXPECT_EQ(ed, nullptr);
    EXPECT_EQ(LowestFreeDescriptor(), lowest_free);
    EXPECT_EQ(ThreadCount(), threads);
  }
  // Once the limits are gone, a driver is made and runs events.
  EventDriver::Ptr ed;
  ASSERT_TRUE(EventDriver::Create(2, "made", 1, &ed).Ok());
  RunMarker(ed.get());
}

// The descriptors a driver makes (its epoll instance, its wake-up pipe)
// are closed on exec: a host that starts other programs hands them none.
TEST(EventDriverTest, DescriptorsAreClosedOnExec) {
  const auto open_descriptors = [] {
    std::vector<int> found;
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) found.push_back(fd);
    }
    return found;
  };
  const std::vector<int> before = open_descriptors();
  EventDriver::Ptr ed;
  ASSERT_TRUE(EventDriver::Create(1, "cloexec", 1, &ed).Ok());
  int made = 0;
  for (const int fd : open_descriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    ++made;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(made, 3);
}

TEST(EventDriverTest, UnblockListenOnlyReleasesLevelsThatExist) {
  EventDriver ed(0, "nesting", 1);
  std::vector<std::string> log;
  EXPECT_EQ(ed.ListenNesting(pthread_self()), -1);
  ed.Listen([&] {
    EXPECT_EQ(ed.ListenNesting(pthread_self()), 0);
    // The thread is at level 0: asking level 1 to return is ignored, so the
    // nested Listen below stays until its own release.
    ed.UnblockListen(1, pthread_self());
    ed.Add([&] {
      ed.Listen([&] {
        ed.Add([&] {
          EXPECT_EQ(ed.ListenNesting(pthread_self()), 1);
          log.push_back("inner event");
          ed.UnblockListen(-1, pthread_self());
        });
      });
      log.push_back("inner listen returned");
      ed.UnblockListen(-1, pthread_self());
    });
  });
  EXPECT_EQ(log,
            (std::vector<std::string>{"inner event", "inner listen returned"}));
  EXPECT_EQ(ed.ListenNesting(pthread_self()), -1);
}

TEST(EventDriverTest, StrandKeepsOrderWithoutOverlapOnFourWorkers) {
  EventDriver ed(4, "strand", 1);
  EventDriver::Component* strand = ed.CreateComponent(1, false);
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  // Written without a lock: the strand's events are ordered one after the
  // other, which ThreadSanitizer checks too.
  std::vector<int> last_seen(kProducers, -1);
  bool order_kept = true;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Trigger done;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        strand->Add([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (last_seen[p] != i - 1) order_kept = false;
          last_seen[p] = i;
          inside.fetch_sub(1);
          done.Invoke(1);
        });
      }
    });
  }
  for (std::thread& t : producers) t.join();
  done.Wait(kProducers * kPerProducer);
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(order_kept);
  for (int p = 0; p < kProducers; ++p)
    EXPECT_EQ(last_seen[p], kPerProducer - 1);
}

TEST(EventDriverTest, DestroyingWithPendingEventsRunsNoneAndReturns) {
  auto* ed = new EventDriver(0, "destroy", 1);
  EventDriver::Component* component = ed->CreateComponent(-1, false);
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 100; ++i) {
    ed->Add([&ran, token] { ran.fetch_add(1); });
    component->Add([&ran, token] { ran.fetch_add(1); });
  }
  EXPECT_GE(component->Add([&ran, token] { ran.fetch_add(1); }, 600000), 0);
  SocketPair sockets;
  // A descriptor registered and ready.
  sockets.WriteByte(1);
  ed->RegisterDescriptor(sockets.fd(0), EPOLLIN,
                         [&ran, token](uint32_t) { ran.fetch_add(1); });
  std::atomic<int64_t> late_add_result{0};
  std::atomic<int64_t> late_delayed_add_result{0};
  // Owners of closures handed over after destruction began, still
  // referenced when the operation returned.
  std::atomic<int> late_closures_kept{0};
  std::atomic<bool> nested_listen_ran{false};
  std::thread destroyer;
  // The events are ready for this thread's first pass; the destructor
  // starts before that pass.
  std::thread listener([&] {
    ed->Listen([&] {
      destroyer = std::thread([ed] { delete ed; });
      WaitUntil(
          [ed] { return ed->mutable_callback_muter()->CallbacksMuted(); });
      late_add_result = ed->Add([&ran, token] { ran.fetch_add(1); }, 0);
      late_delayed_add_result = ed->Add([&ran, token] { ran.fetch_add(1); }, 1);
      auto late_token = std::make_shared<int>(0);
      // On a worker, where it would otherwise run inline.
      ed->ExecuteOrAdd([&ran, late_token] { ran.fetch_add(1); });
      ed->RegisterDescriptor(
          sockets.fd(1), EPOLLOUT,
          [&ran, late_token](uint32_t) { ran.fetch_add(1); });
      late_closures_kept = static_cast<int>(late_token.use_count()) - 1;
      ed->Listen([&nested_listen_ran] { nested_listen_ran = true; });
    });
  });
  listener.join();
  destroyer.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(late_add_result.load(), -1);
  EXPECT_EQ(late_delayed_add_result.load(), -1);
  EXPECT_EQ(late_closures_kept.load(), 0);
  EXPECT_FALSE(nested_listen_ran.load());
  // Every pending closure was destroyed with the driver.
  EXPECT_EQ(token.use_count(), 1);
}

// Threads that called Listen themselves are still on their way out of it
// (waking a successor, releasing locks) after the driver stops counting
// them as workers: released just before the destructor starts, or by the
// destructor itself. The destructor must not free the driver under them;
// the sanitizer builds see it when it does.
TEST(EventDriverTest, DestructorWaitsForListenersOnTheirWayOut) {
  Watchdog watchdog(std::chrono::seconds(120), "destroying under listeners");
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // One pool worker besides the listener, for the listener to hand over
    // to when it leaves.
    auto* ed = new EventDriver(1, "listener exit", 1);
    Trigger entered;
    std::thread listener(
        [ed, &entered] { ed->Listen([&entered] { entered.Invoke(1); }); });
    entered.Wait(1);
    // Odd rounds leave the release to the destructor.
    if (round % 2 == 0) ed->UnblockListen(0, listener.native_handle());
    delete ed;
    listener.join();
  }
}

// A callback's owner whose destructor calls back into the driver for the
// same descriptor, as a connection that unregisters its socket when it
// goes, and registers another. Whether the callback is dropped by a
// replacing registration or by the driver's destruction, the call must not
// meet a lock the driver holds while dropping it.
TEST(EventDriverTest, CallbackOwnerMayCallTheDriverWhenTheCallbackIsDropped) {
  Watchdog watchdog(std::chrono::seconds(60), "dropping a callback");
  for (const bool destroy_driver : {false, true}) {
    SCOPED_TRACE(destroy_driver ? "driver destroyed" : "callback replaced");
    auto* ed = new EventDriver(0, "dropped callback", 1);
    SocketPair sockets;
    bool owner_gone = false;
    auto owner = std::make_shared<ScopedRunner>([&] {
      ed->UnregisterDescriptor(sockets.fd(0));
      ed->RegisterDescriptor(sockets.fd(1), EPOLLOUT, [](uint32_t) {});
      owner_gone = true;
    });
    ed->RegisterDescriptor(sockets.fd(0), EPOLLIN, [owner](uint32_t) {});
    owner.reset();
    EXPECT_FALSE(owner_gone);
    if (!destroy_driver) {
      ed->RegisterDescriptor(sockets.fd(0), EPOLLIN, [](uint32_t) {});
      EXPECT_TRUE(owner_gone);
    }
    delete ed;
    EXPECT_TRUE(owner_gone);
  }
}

TEST(EventDriverTest, FourIdleWorkersOneInEpollThreeParked) {
  EventDriver ed(4, "idle", 1);
  WaitUntilIdle(&ed, 4);
  const EventDriver::WaitStats before = ed.GetWaitStatsForTest();

  // A foreign Add wakes a parked worker by futex and leaves the epoll
  // waiter alone.
  Trigger done;
  std::atomic<bool> on_worker{false};
  ed.Add([&] {
    on_worker = ed.IsWorkerThread(ThreadId::Self());
    done.Invoke(1);
  });
  done.Wait(1);
  EXPECT_TRUE(on_worker.load());
  const EventDriver::WaitStats after = ed.GetWaitStatsForTest();
  EXPECT_GT(after.futex_wakeups, before.futex_wakeups);
  EXPECT_EQ(after.pipe_wakeups, before.pipe_wakeups);
  WaitUntilIdle(&ed, 4);
}

TEST(EventDriverTest, BurstOnOneWorkerWritesOneWakeupByte) {
  EventDriver ed(1, "burst", 1);
  WaitUntilIdle(&ed, 1);
  const int64_t pipe_before = ed.GetWaitStatsForTest().pipe_wakeups;
  // The first event holds the worker, so the whole burst falls into one
  // busy period.
  Trigger release;
  Trigger done;
  ed.Add([&release] { release.Wait(1); });
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) ed.Add([&done] { done.Invoke(1); });
  release.Invoke(1);
  done.Wait(kBurst);
  EXPECT_EQ(ed.GetWaitStatsForTest().pipe_wakeups - pipe_before, 1);
  EXPECT_EQ(ed.GetWaitStatsForTest().futex_wakeups, 0);
}

// A woken worker may run before the waking thread is back from the wake:
// the wake is counted before it is made, so whoever sees its work done
// sees it counted.
TEST(EventDriverTest, WakeIsCountedBeforeTheWokenWorkerRuns) {
  struct Case {
    const char* wake;
    // One idle worker waits in epoll; a second one parks.
    int workers;
    int64_t EventDriver::WaitStats::*count;
  };
  const Case cases[] = {
      {"pipe", 1, &EventDriver::WaitStats::pipe_wakeups},
      {"futex", 2, &EventDriver::WaitStats::futex_wakeups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wake);
    for (int round = 0; round < 50; ++round) {
      // A new driver each round: after a first event a worker may still
      // be on its way back to sleep, or be woken by its peer, when the
      // next Add comes, and take it without a wake.
      EventDriver ed(c.workers, "counted wake", 1);
      WaitUntilIdle(&ed, c.workers);
      const int64_t before = ed.GetWaitStatsForTest().*c.count;
      std::atomic<int64_t> seen{0};
      Trigger ran;
      ed.Add([&] {
        seen = ed.GetWaitStatsForTest().*c.count;
        ran.Invoke(1);
      });
      ran.Wait(1);
      ASSERT_GT(seen.load(), before) << "round " << round;
    }
  }
}

TEST(EventDriverTest, BlockingWaitTimeoutTable) {
  struct Case {
    bool has_deadline;
    int64_t deadline_usecs;
    int64_t now_usecs;
    int expected_msecs;
  };
  const Case cases[] = {
      {false, 0, 1000, -1},               // no timer: infinite
      {true, 12500, 10000, 2},            // 2500 us ahead: truncated to 2
      {true, 10999, 10000, 0},            // under a millisecond: poll
      {true, 11000, 10000, 1},            // exactly one millisecond
      {true, 10000, 10000, 0},            // due now
      {true, 5000, 10000, 0},             // passed
      {true, INT64_MAX / 2, 0, INT_MAX},  // beyond an int: capped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventDriver::BlockingWaitTimeoutMsecs(
                  c.has_deadline, c.deadline_usecs, c.now_usecs),
              c.expected_msecs)
        << c.deadline_usecs << " " << c.now_usecs;
  }
}

TEST(EventDriverTest, DelayedEventIdsCountFromZeroAndEqualDeadlinesRunInOrder) {
  EventDriver ed(2, "timer order", 1);
  // A strand starts its events in queue order, and due timers are queued in
  // deadline order, equal deadlines by id. Adds made within the same
  // microsecond share a deadline.
  EventDriver::Component* strand = ed.CreateComponent(1, false);
  constexpr int kEvents = 500;
  std::vector<int> order;
  Trigger done;
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(strand->Add(
                  [&order, &done, i] {
                    order.push_back(i);
                    done.Invoke(1);
                  },
                  1),
              i);
  }
  // Ids are driver-wide.
  EXPECT_EQ(ed.Add([] {}, 1), kEvents);
  done.Wait(kEvents);
  ASSERT_EQ(order.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(order[i], i);
}

TEST(EventDriverTest,
     NewEarliestTimerWakesTheEpollWaiterAndFiresAtItsDeadline) {
  Watchdog watchdog(std::chrono::seconds(60), "earliest timer");
  EventDriver ed(0, "earliest", 1);
  std::atomic<bool> late_ran{false};
  // Added before any worker exists: the worker's first wait uses its
  // deadline, ten minutes ahead.
  const int64_t late_id = ed.Add([&late_ran] { late_ran = true; }, 600000);
  std::thread worker([&ed] { ed.Listen(nullptr); });
  WaitUntilIdle(&ed, 1);

  const int64_t pipe_before = ed.GetWaitStatsForTest().pipe_wakeups;
  Trigger fired;
  std::atomic<int64_t> fired_usecs{0};
  constexpr int kIntervalMsecs = 20;
  const int64_t added_usecs = MonotonicTime::NowUsecs();
  ed.Add(
      [&] {
        fired_usecs = MonotonicTime::NowUsecs();
        fired.Invoke(1);
      },
      kIntervalMsecs);
  // The blocked waiter was interrupted to shorten its timeout.
  EXPECT_EQ(ed.GetWaitStatsForTest().pipe_wakeups, pipe_before + 1);
  fired.Wait(1);
  EXPECT_GE(fired_usecs.load(), added_usecs + kIntervalMsecs * 1000);
  EXPECT_FALSE(late_ran.load());
  EXPECT_EQ(ed.Cancel(late_id), ClosureRunner::kCanceled);

  ed.Add([&ed, &worker] { ed.UnblockListen(-1, worker.native_handle()); });
  worker.join();
}

TEST(EventDriverTest, CancelTable) {
  EventDriver ed(1, "cancel", 1);
  std::atomic<int> runs{0};
  auto token = std::make_shared<int>(0);
  const int64_t pending = ed.Add([&runs, token] { runs.fetch_add(1); }, 600000);

  Trigger quick_ran;
  const int64_t quick = ed.Add([&quick_ran] { quick_ran.Invoke(1); }, 1);
  quick_ran.Wait(1);
  // Queued behind the event's end: by the time it has run, the id is gone.
  RunMarker(&ed);

  // The event learns its own id once Add has returned.
  std::atomic<int64_t> self_id{-1};
  std::atomic<int> from_inside{-1};
  Trigger self_done;
  self_id = ed.Add(
      [&] {
        WaitUntil([&self_id] { return self_id.load() >= 0; });
        from_inside = ed.Cancel(self_id.load());
        self_done.Invoke(1);
      },
      1);
  self_done.Wait(1);

  struct Case {
    const char* name;
    int64_t event_id;
    ClosureRunner::CancelResult expected;
  };
  const Case cases[] = {
      {"pending", pending, ClosureRunner::kCanceled},
      {"pending, twice", pending, ClosureRunner::kNonExistent},
      {"after running", quick, ClosureRunner::kNonExistent},
      {"an immediate event's id", -1, ClosureRunner::kNonExistent},
      {"never issued", 1 << 20, ClosureRunner::kNonExistent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ed.Cancel(c.event_id), c.expected) << c.name;
  }
  EXPECT_EQ(from_inside.load(), ClosureRunner::kExecuting)
      << "from inside the event itself";
  // The cancelled closure was destroyed at once and never runs.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(runs.load(), 0);
}

TEST(EventDriverTest, TimerOnADeactivatedAndReusedComponentNeverRuns) {
  // No workers: nothing runs before this thread listens.
  EventDriver ed(0, "timer reuse", 1);
  EventDriver::Component* component = ed.CreateComponent(1, false);
  std::atomic<bool> stale_ran{false};
  auto token = std::make_shared<int>(0);
  component->Add([&stale_ran, token] { stale_ran = true; }, 1);
  const int64_t stale_due_usecs = MonotonicTime::NowUsecs() + 1000;
  component->Deactivate();
  ASSERT_EQ(ed.CreateComponent(1, false), component);

  // Added once the stale deadline has passed, so it is due later and the
  // component's queue reaches the stale event first.
  WaitUntil([stale_due_usecs] {
    return MonotonicTime::NowUsecs() > stale_due_usecs;
  });
  component->Add([&ed] { ed.UnblockListen(-1, pthread_self()); }, 1);
  ed.Listen(nullptr);
  EXPECT_FALSE(stale_ran.load());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(EventDriverTest, DueTimerQueuedOnABusyStrandIsCancelledOrDropped) {
  // No workers: this thread runs the loop, and a nested loop inside the
  // strand's event collects the due timers while the strand is full.
  EventDriver ed(0, "due timers", 1);
  EventDriver::Component* strand = ed.CreateComponent(1, false);
  std::atomic<int> runs{0};
  auto token = std::make_shared<int>(0);
  const int64_t to_cancel =
      strand->Add([&runs, token] { runs.fetch_add(1); }, 1);
  const int64_t to_drop = strand->Add([&runs, token] { runs.fetch_add(1); }, 1);
  const int64_t due_usecs = MonotonicTime::NowUsecs() + 1000;
  strand->Add([&] {
    WaitUntil([due_usecs] { return MonotonicTime::NowUsecs() > due_usecs; });
    ed.Listen(
        [&ed] { ed.Add([&ed] { ed.UnblockListen(-1, pthread_self()); }); });
    // Both timers wait behind this event now.
    EXPECT_EQ(ed.Cancel(to_cancel), ClosureRunner::kCanceled);
    EXPECT_EQ(token.use_count(), 3);
    // Clearing the queue drops both records, the ids with them.
    strand->Deactivate();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(ed.Cancel(to_drop), ClosureRunner::kNonExistent);
    ed.UnblockListen(-1, pthread_self());
  });
  ed.Listen(nullptr);
  EXPECT_EQ(runs.load(), 0);
}

// Timers added from several threads, half of them cancelled at once or
// later from other threads while workers run the rest. Every timer runs
// exactly once unless its Cancel returned kCanceled, and then never.
class EventDriverTimerStressTest : public testing::TestWithParam<int> {};

TEST_P(EventDriverTimerStressTest, EveryTimerRunsOnceUnlessCancelled) {
  Watchdog watchdog(std::chrono::seconds(120), "timer stress");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kTotal = kProducers * kPerProducer;
  std::vector<std::atomic<int>> runs(kTotal);
  std::vector<std::atomic<int64_t>> event_ids(kTotal);
  for (std::atomic<int64_t>& event_id : event_ids) event_id = -1;
  // Cancel results; -1 for timers nobody cancels.
  std::vector<int> results(kTotal, -1);
  {
    EventDriver ed(GetParam(), "timer stress", 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      // Cancels every fourth timer at once.
      threads.emplace_back([&, p] {
        ACMRandom rnd(p + 1);
        for (int i = 0; i < kPerProducer; ++i) {
          const int id = p * kPerProducer + i;
          event_ids[id] =
              ed.Add([&runs, id] { runs[id].fetch_add(1); }, rnd.Uniform(1, 3));
          if (i % 4 == 0) results[id] = ed.Cancel(event_ids[id]);
        }
      });
      // Cancels another fourth later, racing the workers.
      threads.emplace_back([&, p] {
        for (int i = 1; i < kPerProducer; i += 4) {
          const int id = p * kPerProducer + i;
          WaitUntil([&] { return event_ids[id].load() >= 0; });
          results[id] = ed.Cancel(event_ids[id]);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Destruction drops events that a worker has taken but not yet
    // started, so the driver lives until every timer whose Cancel did not
    // withdraw it has run; the watchdog bounds the wait.
    const int expected_runs = static_cast<int>(std::count_if(
        results.begin(), results.end(),
        [](int result) { return result != ClosureRunner::kCanceled; }));
    WaitUntil([&] {
      int total = 0;
      for (const std::atomic<int>& run : runs) total += run.load();
      return total >= expected_runs;
    });
  }
  int cancelled = 0;
  for (int id = 0; id < kTotal; ++id) {
    if (results[id] == ClosureRunner::kCanceled) {
      ++cancelled;
      ASSERT_EQ(runs[id].load(), 0) << "cancelled timer " << id << " ran";
    } else {
      ASSERT_EQ(runs[id].load(), 1) << "timer " << id;
    }
  }
  EXPECT_GT(cancelled, 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, EventDriverTimerStressTest,
                         testing::Values(1, 4),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

TEST(EventDriverTest, PeerCloseReportsReadinessAndHangUp) {
  EventDriver ed(1, "hang-up", 1);
  SocketPair sockets;
  std::atomic<uint32_t> reported{0};
  Trigger called;
  ed.RegisterDescriptor(sockets.fd(0), EPOLLIN, [&](uint32_t events) {
    reported = events;
    // Hang-up stays reported; stop watching.
    ed.UnregisterDescriptor(sockets.fd(0));
    called.Invoke(1);
  });
  sockets.Close(1);
  called.Wait(1);
  const uint32_t events = reported.load();
  EXPECT_TRUE(events & EPOLLIN) << events;
  EXPECT_TRUE(events & EPOLLHUP) << events;
  // Nothing beyond what was asked for, errors and hang-up.
  EXPECT_EQ(events & ~(EPOLLIN | EPOLLERR | EPOLLHUP), 0u) << events;
}

TEST(EventDriverTest, NoSecondDescriptorCallbackWhileOneRuns) {
  EventDriver ed(4, "one callback", 1);
  SocketPair sockets;
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls_during_first{0};
  Trigger second;
  ed.RegisterDescriptor(sockets.fd(0), EPOLLIN, [&](uint32_t events) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const int call = calls.fetch_add(1) + 1;
    if (call == 1) {
      // More readiness, unread; meanwhile the other workers pass through
      // their loops (polling epoll) again and again.
      sockets.WriteByte(1);
      for (int i = 0; i < 20; ++i) RunMarker(&ed);
      calls_during_first = calls.load();
    } else if (call == 2) {
      EXPECT_TRUE(events & EPOLLIN);
      sockets.Drain(0);
      second.Invoke(1);
    }
    inside.fetch_sub(1);
  });
  sockets.WriteByte(1);
  // The data left unread is reported again once the first callback is over.
  second.Wait(1);
  ed.UnregisterDescriptor(sockets.fd(0));
  EXPECT_EQ(calls_during_first.load(), 1);
  EXPECT_FALSE(overlapped.load());
}

TEST(EventDriverTest, RegisterAndUnregisterFromInsideTheCallback) {
  EventDriver ed(1, "inside", 1);
  SocketPair sockets;
  // fd(0) is readable from here on (never read) and always writable.
  sockets.WriteByte(1);
  // Written on the one worker only, read after it is done.
  std::vector<std::string> log;
  uint32_t out_events = 0;
  Trigger unregistered;
  ed.RegisterDescriptor(sockets.fd(0), EPOLLIN, [&](uint32_t) {
    log.push_back("in");
    // Watch for writability instead, once this callback returns.
    ed.RegisterDescriptor(sockets.fd(0), EPOLLOUT, [&](uint32_t events) {
      log.push_back("out");
      out_events = events;
      // Nothing follows this callback.
      ed.UnregisterDescriptor(sockets.fd(0));
      unregistered.Invoke(1);
    });
  });
  unregistered.Wait(1);
  // Still readable and writable: passes of the loop report nothing more.
  for (int i = 0; i < 10; ++i) RunMarker(&ed);
  EXPECT_EQ(log, (std::vector<std::string>{"in", "out"}));
  EXPECT_TRUE(out_events & EPOLLOUT);
  EXPECT_FALSE(out_events & EPOLLIN);
}

TEST(EventDriverTest, QueuedCallbackOfAnUnregisteredNumberIsNotInherited) {
  // No workers: this thread runs the loop. The strand's event holds the
  // strand while the descriptor's callback queues behind it.
  EventDriver ed(0, "reused number", 1);
  EventDriver::Component* strand = ed.CreateComponent(1, false);
  auto old_sockets = std::make_unique<SocketPair>();
  const int number = old_sockets->fd(0);
  std::atomic<int> stale_calls{0};
  std::atomic<int> new_calls{0};
  std::unique_ptr<SocketPair> new_sockets;
  strand->RegisterDescriptor(number, EPOLLIN,
                             [&stale_calls](uint32_t) { stale_calls++; });
  old_sockets->WriteByte(1);
  strand->Add([&] {
    // A pass of a nested loop polls epoll, so the callback is queued now.
    ed.Listen(
        [&ed] { ed.Add([&ed] { ed.UnblockListen(-1, pthread_self()); }); });
    ed.UnregisterDescriptor(number);
    old_sockets.reset();
    // The lowest free number is reused by the next socket.
    new_sockets = std::make_unique<SocketPair>();
    const int end = new_sockets->fd(0) == number ? 0 : 1;
    if (new_sockets->fd(end) != number) {
      ADD_FAILURE() << "descriptor number " << number << " not reused";
      ed.UnblockListen(-1, pthread_self());
      return;
    }
    ed.RegisterDescriptor(number, EPOLLIN, [&, end](uint32_t events) {
      new_calls++;
      EXPECT_TRUE(events & EPOLLIN);
      new_sockets->Drain(end);
      ed.UnregisterDescriptor(number);
      ed.UnblockListen(-1, pthread_self());
    });
    new_sockets->WriteByte(1 - end);
  });
  ed.Listen(nullptr);
  EXPECT_EQ(stale_calls.load(), 0);
  EXPECT_EQ(new_calls.load(), 1);
}

// A descriptor the system refuses to watch (at the user's limit of epoll
// watches) is not registered: the registration returns the refusal and its
// cause and drops the callback, descriptors watched already go on, and
// once watches are given again the descriptor registers and reports.
TEST(EventDriverTest, RefusedWatchFailsTheRegistrationAndDropsTheCallback) {
  const RefusalBudgets budgets = RefusalBudgets::Made();
  EventDriver ed(1, "refused watch", 1, budgets);
  EventDriver::Component* component = ed.CreateComponent(1, false);
  SocketPair watched;
  SocketPair refused;
  auto owner = std::make_shared<int>(0);
  Trigger watched_ready;
  {
    ScopedRefusalLimit limit(budgets.descriptor_watches, 1);
    EXPECT_TRUE(ed.RegisterDescriptor(watched.fd(0), EPOLLIN, [](uint32_t) {
                    ADD_FAILURE() << "replaced callback ran";
                  }).Ok());
    for (const bool on_component : {false, true}) {
      SCOPED_TRACE(on_component);
      auto never = [owner](uint32_t) {
        ADD_FAILURE() << "refused descriptor reported";
      };
      const plugins::Error error =
          on_component
              ? component->RegisterDescriptor(refused.fd(0), EPOLLIN, never)
              : ed.RegisterDescriptor(refused.fd(0), EPOLLIN, never);
      EXPECT_EQ(error.ToString(),
                "[kUnknownError]: unable to watch a descriptor: No space left "
                "on device");
    }
    EXPECT_EQ(owner.use_count(), 1) << "the refused callbacks are kept";
    EXPECT_EQ(limit.refused(), 2);
    // A watched descriptor's change adds nothing to the epoll set.
    EXPECT_TRUE(ed.RegisterDescriptor(watched.fd(0), EPOLLIN, [&](uint32_t) {
                    watched.Drain(0);
                    watched_ready.Invoke(1);
                  }).Ok());
    EXPECT_EQ(limit.refused(), 2);
  }
  watched.WriteByte(1);
  watched_ready.Wait(1);
  ed.UnregisterDescriptor(watched.fd(0));

  refused.WriteByte(1);
  Trigger refused_ready;
  std::atomic<uint32_t> reported{0};
  ASSERT_TRUE(
      ed.RegisterDescriptor(refused.fd(0), EPOLLIN, [&](uint32_t events) {
          reported = events;
          refused.Drain(0);
          refused_ready.Invoke(1);
        }).Ok());
  refused_ready.Wait(1);
  ed.UnregisterDescriptor(refused.fd(0));
  EXPECT_TRUE(reported.load() & EPOLLIN);
}

// ExecuteOrAdd from several kinds of caller on a driver of two workers:
// whether the closure has run by the time ExecuteOrAdd returns.
TEST(EventDriverTest, ExecuteOrAddCaseTable) {
  enum class Caller {
    // A thread that is not a worker.
    kForeignThread,
    // An event of the default component.
    kWorker,
    // An event of the target component itself.
    kInsideTarget,
    // An event of the default component while another worker holds the
    // target's only slot.
    kWorkerWhileTargetFull,
  };
  struct Case {
    const char* name;
    Caller caller;
    int max_threads;
    bool may_block;
    bool expect_inline;
  };
  const Case cases[] = {
      {"non-worker", Caller::kForeignThread, -1, false, false},
      {"may-block component", Caller::kWorker, -1, true, false},
      {"same component at its cap", Caller::kInsideTarget, 1, false, true},
      {"full cap-1 component from another worker",
       Caller::kWorkerWhileTargetFull, 1, false, false},
      {"shallow, no cap", Caller::kWorker, -1, false, true},
      {"shallow, free cap-1 component", Caller::kWorker, 1, false, true},
  };
  ASSERT_TRUE(FLAGS_event_driver_allow_inline_execution_for_blocking_event);
  EventDriver ed(2, "inline", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventDriver::Component* target =
        ed.CreateComponent(c.max_threads, c.may_block);
    std::atomic<int> runs{0};
    Trigger ran;
    // Inline: the closure ran on the caller's thread, inside its call.
    std::atomic<bool> inline_run{false};
    std::atomic<bool> probe_returned{false};
    auto probe = [&] {
      const std::thread::id caller = std::this_thread::get_id();
      target->ExecuteOrAdd([&, caller] {
        inline_run =
            std::this_thread::get_id() == caller && !probe_returned.load();
        // Inside one of the target's events, whichever way it came.
        EXPECT_TRUE(target->IsWorkerThread(ThreadId::Self()));
        runs.fetch_add(1);
        ran.Invoke(1);
      });
      probe_returned = true;
    };

    switch (c.caller) {
      case Caller::kForeignThread:
        probe();
        break;
      case Caller::kWorker:
        ed.Add(probe);
        break;
      case Caller::kInsideTarget:
        target->Add(probe);
        break;
      case Caller::kWorkerWhileTargetFull: {
        // Holds the target's slot until the probe has returned.
        Trigger holding;
        target->Add([&] {
          holding.Invoke(1);
          WaitUntil([&probe_returned] { return probe_returned.load(); });
        });
        holding.Wait(1);
        ed.Add(probe);
        break;
      }
    }
    ran.Wait(1);
    WaitUntil([&probe_returned] { return probe_returned.load(); });
    EXPECT_EQ(inline_run.load(), c.expect_inline);
    RunMarker(&ed);
    EXPECT_EQ(runs.load(), 1);
    // Not deactivated for reuse: a worker may still be finishing the
    // bookkeeping of the target's last event, which would take the next
    // case's free slot for a moment.
  }

  // A deactivated component drops the closure.
  EventDriver::Component* gone = ed.CreateComponent(-1, false);
  gone->Deactivate();
  auto token = std::make_shared<int>(0);
  Trigger done;
  ed.Add([&] {
    gone->ExecuteOrAdd([token] { ADD_FAILURE() << "ran on a gone component"; });
    done.Invoke(1);
  });
  done.Wait(1);
  EXPECT_EQ(token.use_count(), 1);
}

// A chain of closures, each adding the next through ExecuteOrAdd from a
// deeper frame than the last.
struct InlineChain {
  EventDriver* ed;
  // The level whose ExecuteOrAdd queued instead of running inline.
  int queued_at = -1;
  bool exceeds_when_shallow = true;
  bool exceeds_when_deep = false;
  Trigger done;
};

// Stack space that stays on the thread's own stack under the sanitizers.
#define TOUCH_STACK(bytes)                         \
  do {                                             \
    char* pad = static_cast<char*>(alloca(bytes)); \
    pad[0] = 0;                                    \
    asm volatile("" : : "r"(pad) : "memory");      \
  } while (0)

__attribute__((noinline)) bool DeeperStackExceedsThreshold(EventDriver* ed) {
  TOUCH_STACK(4096);
  return ed->StackExceedsThreshold();
}

constexpr int kMaxChainLevels = 1000000;

__attribute__((noinline)) void ChainStep(InlineChain* chain, int level) {
  TOUCH_STACK(512);
  if (level == 0)
    chain->exceeds_when_shallow = chain->ed->StackExceedsThreshold();
  if (level == kMaxChainLevels) {
    ADD_FAILURE() << "inline execution never stopped";
    chain->done.Invoke(1);
    return;
  }
  auto ran = std::make_shared<bool>(false);
  chain->ed->ExecuteOrAdd([chain, level, ran] {
    *ran = true;
    // The queued closure runs once the chain has unwound.
    if (chain->queued_at >= 0) {
      chain->done.Invoke(1);
      return;
    }
    ChainStep(chain, level + 1);
  });
  if (!*ran) {
    chain->queued_at = level;
    chain->exceeds_when_deep = DeeperStackExceedsThreshold(chain->ed);
  }
}

TEST(EventDriverTest, InlineChainStopsOnceTheStackIsDeep) {
  EventDriver ed(1, "chain", 1);
  EXPECT_FALSE(ed.StackExceedsThreshold()) << "not a worker";
  InlineChain chain;
  chain.ed = &ed;
  ed.Add([&chain] { ChainStep(&chain, 0); });
  chain.done.Wait(1);
  EXPECT_GT(chain.queued_at, 10);
  EXPECT_FALSE(chain.exceeds_when_shallow);
  EXPECT_TRUE(chain.exceeds_when_deep);
}

TEST(EventDriverTest, NextDesiredRunningWorkersTable) {
  using Desired = EventDriver::DesiredRunningWorkers;
  struct Case {
    const char* name;
    Desired current;
    double busy_pct;
    int workers;
    int min_count;
    Desired expected;
  };
  const Case cases[] = {
      {"busy: first step adds 1", {1, false}, 100.0, 8, 1, {2, true}},
      {"busy again: adds the increment", {2, true}, 100.0, 8, 1, {6, true}},
      {"capped at the worker count", {6, true}, 100.0, 8, 1, {8, true}},
      {"every worker desired already", {8, true}, 100.0, 8, 1, {8, false}},
      {"at the higher threshold", {3, false}, 99.9, 8, 1, {4, true}},
      {"between the thresholds", {4, true}, 99.0, 8, 1, {4, false}},
      {"at the lower threshold", {4, false}, 98.0, 8, 1, {4, false}},
      {"below the lower threshold", {4, true}, 97.9, 8, 1, {3, false}},
      {"idle at the floor", {2, false}, 0.0, 8, 2, {2, false}},
      {"one worker never grows", {1, false}, 100.0, 1, 1, {1, false}},
  };
  for (const Case& c : cases) {
    const Desired next = EventDriver::NextDesiredRunningWorkers(
        c.current, c.busy_pct, c.workers, c.min_count, 4, 98.0, 99.9);
    EXPECT_EQ(next.count, c.expected.count) << c.name;
    EXPECT_EQ(next.increased, c.expected.increased) << c.name;
  }

  // Eight workers busy for four seconds, then idle.
  Desired desired = {1, false};
  std::vector<int> counts;
  for (const double busy_pct :
       {100.0, 100.0, 100.0, 100.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) {
    desired = EventDriver::NextDesiredRunningWorkers(desired, busy_pct, 8, 1, 4,
                                                     98.0, 99.9);
    counts.push_back(desired.count);
  }
  EXPECT_EQ(counts, (std::vector<int>{2, 6, 8, 8, 7, 6, 5, 4, 3, 2, 1, 1}));
}

TEST(EventDriverTest, EncapsulatedComponentForwardsAndOwnsItsComponent) {
  auto ed = std::make_shared<EventDriver>(0, "encapsulated", 1);
  EventDriver::Component* owned = ed->CreateComponent(1, false);
  EventDriver::Component* borrowed = ed->CreateComponent(-1, false);
  std::shared_ptr<ClosureRunner> owner =
      EventDriver::EncapsulateComponent(ed, owned, true);
  std::shared_ptr<ClosureRunner> borrower =
      EventDriver::EncapsulateComponent(ed, borrowed, false);
  EXPECT_EQ(owner->MaxConcurrency(), std::make_pair(1, false));
  EXPECT_FALSE(owner->IsWorkerThread(ThreadId::Self()));

  std::vector<std::string> ran;
  auto token = std::make_shared<int>(0);
  owner->Add([&ran, token] { ran.push_back("owned"); });
  owner->ExecuteOrAdd([&ran, token] { ran.push_back("owned"); });
  borrower->Add([&ran] { ran.push_back("borrowed"); });
  // The owner deactivates its component: its queued closures are gone.
  owner.reset();
  EXPECT_EQ(token.use_count(), 1);
  // The borrower leaves its component alone.
  borrower.reset();
  borrowed->Add([&ran, &ed] {
    ran.push_back("borrowed again");
    ed->UnblockListen(-1, pthread_self());
  });
  ed->Listen(nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"borrowed", "borrowed again"}));
  // The reuse of the owned component proves it was deactivated.
  EXPECT_EQ(ed->CreateComponent(-1, false), owned);
}

TEST(EventDriverDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventDriver ed(0, "twice", 1);
        EventDriver::Component* component = ed.CreateComponent(-1, false);
        component->Deactivate();
        component->Deactivate();
      },
      "Check failed: !component->deactivated_ ");
  EXPECT_DEATH(
      {
        auto* ed = new EventDriver(1, "own worker", 1);
        Trigger never;
        ed->Add([ed] { delete ed; });
        never.Wait(1);
      },
      "Check failed: !IsWorkerThread\\(\\) ");
}

// Producers add closures to components of every kind while a churn thread
// creates and deactivates components under load; follow-ups go through
// ExecuteOrAdd (inline where allowed) or Add. Every closure added to an
// active component runs exactly once; strands keep order without overlap;
// a cap-2 component never runs more than two at a time. Parameters: the
// number of workers, and whether the adaptive running-worker count is on.
class EventDriverStressTest
    : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(EventDriverStressTest, EveryClosureRunsExactlyOnce) {
  const int workers = std::get<0>(GetParam());
  gflags::FlagSaver flag_saver;
  FLAGS_event_driver_determine_running_threads_dynamically =
      std::get<1>(GetParam());
  Watchdog watchdog(std::chrono::seconds(120), "event driver stress");
  EventDriver ed(workers, "stress", 1);
  struct Target {
    EventDriver::Component* component;
    int cap;
  };
  const std::vector<Target> targets = {
      {nullptr, 0},
      {ed.CreateComponent(1, false), 1},
      {ed.CreateComponent(2, false), 2},
      {ed.CreateComponent(-1, true), 0},
  };
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  // Every fourth closure adds a follow-up from its worker.
  constexpr int kFollowUps = kPerProducer / 4;
  constexpr int kTotal = kProducers * (kPerProducer + kFollowUps);

  std::vector<std::atomic<int>> runs(kTotal);
  std::vector<std::atomic<int>> inside(targets.size());
  std::atomic<bool> cap_exceeded{false};
  // Per producer, the last sequence number the strand ran (strand only).
  std::vector<int> strand_last(kProducers, -1);
  bool strand_order_kept = true;
  Trigger done;

  auto run_body = [&](size_t target, int id) {
    const int now_inside = inside[target].fetch_add(1) + 1;
    if (targets[target].cap > 0 && now_inside > targets[target].cap) {
      cap_exceeded = true;
    }
    runs[id].fetch_add(1);
    inside[target].fetch_sub(1);
    done.Invoke(1);
  };
  auto add_to = [&](size_t target, ClosureRunner::Closure cb,
                    bool execute_or_add = false) {
    ClosureRunner* runner = targets[target].component;
    if (runner == nullptr) runner = &ed;
    if (execute_or_add) {
      runner->ExecuteOrAdd(std::move(cb));
    } else {
      runner->Add(std::move(cb));
    }
  };

  std::atomic<bool> stop_churn{false};
  std::atomic<int> churn_ran{0};
  std::thread churn([&] {
    ACMRandom rnd(7);
    while (!stop_churn.load()) {
      EventDriver::Component* c =
          ed.CreateComponent(rnd.Uniform(1, 3), rnd.OneIn(2));
      for (int i = 0; i < 10; ++i) {
        c->Add([&churn_ran] { churn_ran.fetch_add(1); });
      }
      c->Deactivate();
    }
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      ACMRandom rnd(p + 1);
      const int base = p * (kPerProducer + kFollowUps);
      for (int i = 0; i < kPerProducer; ++i) {
        // Strand closures of one producer keep their order.
        const size_t target = rnd.Uniform(targets.size() - 1);
        const int id = base + i;
        const int follow_up_id = i % 4 == 0 ? base + kPerProducer + i / 4 : -1;
        add_to(target, [&, target, id, follow_up_id, p, i] {
          if (target == 1) {
            if (strand_last[p] >= i) strand_order_kept = false;
            strand_last[p] = i;
          }
          if (follow_up_id >= 0) {
            const size_t next = (target + 1) % targets.size();
            add_to(
                next,
                [&run_body, next, follow_up_id] {
                  run_body(next, follow_up_id);
                },
                /*execute_or_add=*/i % 8 == 0);
          }
          run_body(target, id);
        });
      }
    });
  }
  for (std::thread& t : producers) t.join();
  done.Wait(kTotal);
  stop_churn = true;
  churn.join();

  for (int id = 0; id < kTotal; ++id) {
    ASSERT_EQ(runs[id].load(), 1) << "closure " << id;
  }
  EXPECT_FALSE(cap_exceeded.load());
  EXPECT_TRUE(strand_order_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Workers, EventDriverStressTest,
    testing::Values(std::make_tuple(1, false), std::make_tuple(4, false),
                    std::make_tuple(4, true)),
    [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
      return std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "Adaptive" : "");
    });

}  // namespace
}  // namespace thread
}  // namespace talvenor
