#include "plugins/sbt/call_slots.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "open_util/thread/thread_pool.h"
#include "open_util/thread/wait_until_for_test.h"
#include "open_util/thread/worker_mark.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// A wait no correct test comes near: slots taken here always come back.
constexpr int64_t kLongWaitMsecs = int64_t{1} << 40;

// As many calls as slots go out; the next one waits until one completes,
// and the wait for every slot until the last one has.
TEST(CallSlotsTest, SlotsBoundTheCallsInFlight) {
  CallSlots slots(2);
  EXPECT_EQ(slots.slots(), 2);
  ASSERT_TRUE(slots.Take(kLongWaitMsecs));
  ASSERT_TRUE(slots.Take(kLongWaitMsecs));
  EXPECT_EQ(slots.free_slots(), 0);
  std::atomic<bool> third_taken{false};
  std::thread third([&] {
    EXPECT_TRUE(slots.Take(kLongWaitMsecs));
    third_taken = true;
  });
  thread::WaitUntil([&] { return slots.waiters() == 1; });
  EXPECT_FALSE(third_taken);
  slots.Return();
  third.join();
  EXPECT_TRUE(third_taken);

  std::atomic<bool> all_back{false};
  std::thread flush([&] {
    EXPECT_TRUE(slots.WaitForAll(kLongWaitMsecs));
    all_back = true;
  });
  thread::WaitUntil([&] { return slots.waiters() == 1; });
  slots.Return();
  EXPECT_FALSE(all_back);
  slots.Return();
  flush.join();
  EXPECT_TRUE(all_back);
  EXPECT_EQ(slots.free_slots(), 2);
}

// Calls that never complete hold the caller no longer than it allows: each
// wait ends with false and takes nothing. A count below 1 gives one slot.
TEST(CallSlotsTest, WaitsForCallsThatNeverCompleteEnd) {
  for (int32_t count : {1, 0, -5}) {
    SCOPED_TRACE(count);
    CallSlots slots(count);
    EXPECT_EQ(slots.slots(), 1);
    EXPECT_TRUE(slots.WaitForAll(0));
    ASSERT_TRUE(slots.Take(0));
    EXPECT_FALSE(slots.Take(1));
    EXPECT_FALSE(slots.Take(0));
    EXPECT_FALSE(slots.Take(-1));
    EXPECT_FALSE(slots.WaitForAll(1));
    EXPECT_EQ(slots.free_slots(), 0);
    EXPECT_EQ(slots.waiters(), 0);
    slots.Return();
    EXPECT_TRUE(slots.WaitForAll(0));
  }
}

// The caller gave up on its calls and went; their completions come later
// and return their slots into state they share with it.
TEST(CallSlotsTest, CompletionsAfterTheWaitEndedFindTheirSlots) {
  auto slots = std::make_shared<CallSlots>(3);
  std::vector<std::thread> completions;
  std::atomic<bool> go{false};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(slots->Take(0));
    completions.emplace_back([slots, &go] {
      thread::WaitUntil([&go] { return go.load(); });
      slots->Return();
    });
  }
  EXPECT_FALSE(slots->WaitForAll(1));
  std::weak_ptr<CallSlots> left = slots;
  slots.reset();
  go = true;
  for (std::thread& completion : completions) completion.join();
  EXPECT_TRUE(left.expired());
}

// Callers on several threads take slots while completions on others give
// them back: no more than the slots are ever taken, and every one comes
// back.
TEST(CallSlotsTest, ConcurrentTakesAndReturns) {
  constexpr int kSlots = 3;
  constexpr int kCallers = 4;
  constexpr int kCompleters = 2;
  constexpr int kCallsPerCaller = 5000;
  CallSlots slots(kSlots);
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::condition_variable sent;
  int pending = 0;  // guarded by mu
  bool callers_done = false;  // guarded by mu

  std::vector<std::thread> completers;
  for (int c = 0; c < kCompleters; ++c) {
    completers.emplace_back([&] {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mu);
          sent.wait(lock, [&] { return pending > 0 || callers_done; });
          if (pending == 0) return;
          --pending;
        }
        --in_flight;
        slots.Return();
      }
    });
  }
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCallsPerCaller; ++i) {
        ASSERT_TRUE(slots.Take(kLongWaitMsecs));
        const int now = ++in_flight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::lock_guard<std::mutex> lock(mu);
        ++pending;
        sent.notify_one();
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(slots.WaitForAll(kLongWaitMsecs));
  {
    std::lock_guard<std::mutex> lock(mu);
    callers_done = true;
    sent.notify_all();
  }
  for (std::thread& completer : completers) completer.join();
  EXPECT_EQ(slots.free_slots(), kSlots);
  EXPECT_EQ(in_flight.load(), 0);
  EXPECT_LE(most.load(), kSlots);
  EXPECT_GE(most.load(), 1);
}

// Both waits block the calling thread: on a worker of the thread runtime
// they are caught before they block.
TEST(CallSlotsDeathTest, WaitsOnAWorkerAreCaught) {
  if (!thread::WorkerChecksAreOn())
    GTEST_SKIP() << "this build drops the worker check";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* wait;
    std::function<void(CallSlots*)> call;
  } cases[] = {
      {"CallSlots::Take", [](CallSlots* slots) { slots->Take(0); }},
      {"CallSlots::WaitForAll", [](CallSlots* slots) { slots->WaitForAll(0); }},
  };
  for (const auto& c : cases) {
    CallSlots slots(1);
    c.call(&slots);  // off a worker: no check fires
    EXPECT_DEATH(
        {
          thread::ThreadPool pool(1);
          pool.Add([&] { c.call(&slots); });
        },
        std::string(c.wait) + " blocks")
        << c.wait;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
