// Signals through the event driver. The signals used here are blocked for
// the whole process before main runs, so every thread (all start later and
// inherit the mask) leaves them pending for the driver's signalfd; a thread
// that had them unblocked could take one, and a real-time signal's default
// action ends the process.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_runner.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace thread {
namespace {

int RealTimeSignal() { return SIGRTMIN + 1; }

// Blocks the signals for the calling thread. UnregisterSignal unblocks its
// signal for the caller, so tests call this again afterwards: threads that
// later tests start inherit the mask.
bool BlockTestSignals() {
  sigset_t mask;
  PCHECK(sigemptyset(&mask) == 0);
  PCHECK(sigaddset(&mask, SIGUSR1) == 0);
  PCHECK(sigaddset(&mask, RealTimeSignal()) == 0);
  CHECK(pthread_sigmask(SIG_BLOCK, &mask, nullptr) == 0);
  return true;
}

const bool kSignalsBlocked = BlockTestSignals();

void QueueSignal(int signal_number, int value) {
  union sigval sival;
  sival.sival_int = value;
  PCHECK(sigqueue(getpid(), signal_number, sival) == 0);
}

TEST(EventDriverSignalTest, QueuedSignalDeliveredThreeTimesRunsThreeCallbacks) {
  ASSERT_TRUE(kSignalsBlocked);
  // No workers: the three signals are pending before this thread reads
  // them.
  EventDriver ed(0, "signals", 1);
  const int signal_number = RealTimeSignal();
  std::vector<int> values;
  ed.RegisterSignal(signal_number, [&](const signalfd_siginfo* info) {
    EXPECT_EQ(info->ssi_signo, static_cast<uint32_t>(signal_number));
    values.push_back(info->ssi_int);
    if (values.size() == 3) ed.UnblockListen(-1, pthread_self());
  });
  for (int value = 1; value <= 3; ++value) QueueSignal(signal_number, value);
  ed.Listen(nullptr);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  ed.UnregisterSignal(signal_number);
  BlockTestSignals();
}

TEST(EventDriverSignalTest, StandardSignalsMayMerge) {
  ASSERT_TRUE(kSignalsBlocked);
  EventDriver ed(0, "merged", 1);
  int calls = 0;
  ed.RegisterSignal(SIGUSR1, [&](const signalfd_siginfo* info) {
    EXPECT_EQ(info->ssi_signo, static_cast<uint32_t>(SIGUSR1));
    // One callback per record read; all pending ones are read at once.
    if (++calls == 1) ed.UnblockListen(-1, pthread_self());
  });
  for (int i = 0; i < 3; ++i) PCHECK(kill(getpid(), SIGUSR1) == 0);
  ed.Listen(nullptr);
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 3);
  ed.UnregisterSignal(SIGUSR1);
  BlockTestSignals();
}

TEST(EventDriverSignalTest, SignalWakesAnIdleWorker) {
  ASSERT_TRUE(kSignalsBlocked);
  EventDriver ed(1, "idle", 1);
  const int signal_number = RealTimeSignal();
  std::atomic<int> sum{0};
  Trigger received;
  // A second registration replaces the callback.
  ed.RegisterSignal(signal_number, [](const signalfd_siginfo*) {
    ADD_FAILURE() << "replaced callback ran";
  });
  ed.RegisterSignal(signal_number, [&](const signalfd_siginfo* info) {
    sum.fetch_add(info->ssi_int);
    received.Invoke(1);
  });
  for (int value = 1; value <= 3; ++value) QueueSignal(signal_number, value);
  received.Wait(3);
  EXPECT_EQ(sum.load(), 6);
  ed.UnregisterSignal(signal_number);
  BlockTestSignals();
}

// The replaced callback's owner unregisters the signal when it goes, as a
// handler object would; the replacement drops it outside the driver's lock.
TEST(EventDriverSignalTest, ReplacedCallbackOwnerMayUnregisterTheSignal) {
  ASSERT_TRUE(kSignalsBlocked);
  EventDriver ed(0, "replaced owner", 1);
  const int signal_number = RealTimeSignal();
  bool owner_gone = false;
  auto owner = std::make_shared<ScopedRunner>([&] {
    ed.UnregisterSignal(signal_number);
    owner_gone = true;
  });
  ed.RegisterSignal(signal_number, [owner](const signalfd_siginfo*) {});
  owner.reset();
  ed.RegisterSignal(signal_number, [](const signalfd_siginfo*) {});
  EXPECT_TRUE(owner_gone);
  BlockTestSignals();
}

}  // namespace
}  // namespace thread
}  // namespace talvenor
