#include "open_util/thread/event_driver.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace thread {
namespace {

template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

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

TEST(EventDriverTest, ConcurrencyFigures) {
  EventDriver ed(4, "figures", 1);
  EXPECT_EQ(ed.MaxConcurrency(), std::make_pair(4, true));
  EventDriver::Component* strand = ed.CreateComponent(1, false);
  EventDriver::Component* open = ed.CreateComponent(0, false);
  EXPECT_EQ(strand->MaxConcurrency(), std::make_pair(1, false));
  EXPECT_EQ(open->MaxConcurrency(), std::make_pair(4, true));
  EXPECT_EQ(strand->ed(), &ed);
  // The default component and the two above.
  EXPECT_EQ(ed.NumComponents(), 3);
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

TEST(EventDriverTest, UnblockListenOnlyReleasesLevelsThatExist) {
  EventDriver ed(0, "nesting", 1);
  std::vector<std::string> log;
  ed.Listen([&] {
    // The thread is at level 0: asking level 1 to return is ignored, so the
    // nested Listen below stays until its own release.
    ed.UnblockListen(1, pthread_self());
    ed.Add([&] {
      ed.Listen([&] {
        ed.Add([&] {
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
  std::atomic<int64_t> late_add_result{0};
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
      ed->Listen([&nested_listen_ran] { nested_listen_ran = true; });
    });
  });
  listener.join();
  destroyer.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(late_add_result.load(), -1);
  EXPECT_FALSE(nested_listen_ran.load());
  // Every pending closure was destroyed with the driver.
  EXPECT_EQ(token.use_count(), 1);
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
// creates and deactivates components under load. Every closure added to an
// active component runs exactly once; strands keep order without overlap;
// a cap-2 component never runs more than two at a time.
class EventDriverStressTest : public testing::TestWithParam<int> {};

TEST_P(EventDriverStressTest, EveryClosureRunsExactlyOnce) {
  const int workers = GetParam();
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
  auto add_to = [&](size_t target, ClosureRunner::Closure cb) {
    if (targets[target].component == nullptr) {
      ed.Add(std::move(cb));
    } else {
      targets[target].component->Add(std::move(cb));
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
            add_to(next, [&run_body, next, follow_up_id] {
              run_body(next, follow_up_id);
            });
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

INSTANTIATE_TEST_SUITE_P(Workers, EventDriverStressTest, testing::Values(1, 4));

}  // namespace
}  // namespace thread
}  // namespace talvenor
