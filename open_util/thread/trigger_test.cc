#include "open_util/thread/trigger.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/thread/wait_until_for_test.h"

namespace talvenor {
namespace thread {
namespace {

// A thread blocked in Wait(n) on *trigger; `done` is set once Wait returns.
class Waiter {
 public:
  Waiter(Trigger* trigger, int n)
      : thread_([this, trigger, n] {
          trigger->Wait(n);
          done_ = true;
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  void Join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(TriggerTest, StoredInvocationsAreConsumedWithoutBlocking) {
  Trigger trigger;
  EXPECT_TRUE(trigger.IsIdle());
  trigger.Invoke(0);
  trigger.Wait(0);
  EXPECT_TRUE(trigger.IsIdle());

  trigger.Invoke(5);
  trigger.Wait(3);
  EXPECT_EQ(trigger.num_invocations(), 2);
  EXPECT_FALSE(trigger.IsIdle());
  trigger.Wait(2);
  EXPECT_TRUE(trigger.IsIdle());
}

// A waiter owed 3 and a later one owed 1: invocations go to the earlier one
// until it is complete, even though the later one asks for fewer.
TEST(TriggerTest, WaitersAreServedFirstComeFirstServed) {
  Trigger trigger;
  auto first = std::make_unique<Waiter>(&trigger, 3);
  WaitUntil([&] { return trigger.num_waiters() == 1; });
  auto second = std::make_unique<Waiter>(&trigger, 1);
  WaitUntil([&] { return trigger.num_waiters() == 2; });

  trigger.Invoke(2);  // first is owed 1 now, second still 1
  EXPECT_EQ(trigger.num_waiters(), 2);
  EXPECT_EQ(trigger.num_invocations(), 0);

  trigger.Invoke(1);  // completes first only
  EXPECT_EQ(trigger.num_waiters(), 1);
  first.reset();
  EXPECT_FALSE(second->done());

  trigger.Invoke(1);
  second.reset();
  EXPECT_TRUE(trigger.IsIdle());
}

TEST(TriggerTest, OneInvokeCompletesSeveralWaitersAndStoresTheRest) {
  Trigger trigger;
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.push_back(std::make_unique<Waiter>(&trigger, i));
    WaitUntil([&] { return trigger.num_waiters() == i; });
  }
  trigger.Invoke(1 + 2 + 3 + 4);
  waiters.clear();
  EXPECT_EQ(trigger.num_invocations(), 4);
  trigger.Wait(4);
}

TEST(TriggerTest, PrechargedTriggerIsACountingSemaphore) {
  constexpr int kPermits = 40;
  Trigger trigger;
  trigger.Invoke(kPermits);
  for (int i = 0; i < kPermits; ++i) trigger.Wait(1);
  EXPECT_TRUE(trigger.IsIdle());

  Waiter blocked(&trigger, 1);
  WaitUntil([&] { return trigger.num_waiters() == 1; });
  EXPECT_FALSE(blocked.done());
  trigger.Invoke(1);
  blocked.Join();
  EXPECT_TRUE(blocked.done());
  EXPECT_TRUE(trigger.IsIdle());

  // Wait(N) then Invoke(N): wait until every permit is back.
  trigger.Invoke(kPermits);
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) {
    trigger.Wait(1);
    holders.emplace_back([&trigger] { trigger.Invoke(1); });
  }
  trigger.Wait(kPermits);
  trigger.Invoke(kPermits);
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(trigger.num_invocations(), kPermits);
  trigger.Wait(kPermits);
}

// The latch lives only until Wait returns, while the invoking thread may
// still be inside Invoke; AddressSanitizer reports any touch of the dead
// latch. The invoker spins for its cue, so its Invoke collides closely with
// the Wait: before it, while the waiter queues or is about to sleep, or
// after. Latches on the stack are the common use; latches on the heap let
// AddressSanitizer catch late touches that a reused stack slot would hide.
TEST(TriggerTest, LatchDestroyedRightAfterWait) {
  constexpr int kRounds = 10000;
  std::atomic<Trigger*> latch_to_invoke{nullptr};
  std::thread invoker([&] {
    for (int round = 0; round < 2 * kRounds; ++round) {
      Trigger* latch;
      while ((latch = latch_to_invoke.exchange(nullptr)) == nullptr) {
        std::this_thread::yield();
      }
      latch->Invoke(1);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    Trigger latch;
    latch_to_invoke = &latch;
    latch.Wait(1);
  }
  for (int round = 0; round < kRounds; ++round) {
    auto latch = std::make_unique<Trigger>();
    latch_to_invoke = latch.get();
    latch->Wait(1);
  }
  invoker.join();
}

// Many threads handing permits back and forth; every permit comes home.
TEST(TriggerTest, SemaphoreStress) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  constexpr int kPermits = 2;
  Trigger permits;
  permits.Invoke(kPermits);
  std::atomic<int> inside{0};
  std::atomic<int> overbooked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        permits.Wait(1);
        if (++inside > kPermits) ++overbooked;
        --inside;
        permits.Invoke(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overbooked, 0);
  EXPECT_EQ(permits.num_invocations(), kPermits);
  permits.Wait(kPermits);
}

TEST(TriggerTest, DestroyingABusyTriggerWarns) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        FLAGS_logtostderr = true;
        {
          Trigger trigger;
          trigger.Invoke(2);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "Trigger object is being destroyed even when there are some "
      "unconsumed invocations");
  // The waiter stays blocked for ever, holding its own state; the child
  // process ends around it.
  EXPECT_EXIT(
      {
        FLAGS_logtostderr = true;
        {
          Trigger trigger;
          std::thread([&trigger] { trigger.Wait(1); }).detach();
          WaitUntil([&] { return trigger.num_waiters() == 1; });
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "Trigger object is being destroyed even when there are some waiters");
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
