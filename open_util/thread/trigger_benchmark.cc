// Hand-off latency: one thread invokes, another returns from its wait. A
// partner thread echoes every signal back, so one iteration is a round trip
// of two hand-offs. The baseline is a latch built from a mutex and a
// condition variable.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "benchmark/benchmark.h"
#include "open_util/thread/trigger.h"

namespace talvenor {
namespace thread {
namespace {

class CondVarLatch {
 public:
  void Invoke(int n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      count_ += n;
    }
    cv_.notify_all();
  }
  void Wait(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this, n] { return count_ >= n; });
    count_ -= n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs the ping-pong on a latch type with Invoke(int) and Wait(int). A ping
// of 0 tells the partner to stop.
template <typename Latch>
void RoundTrips(benchmark::State& state) {
  Latch ping;
  Latch pong;
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      ping.Wait(1);
      if (stop) return;
      pong.Invoke(1);
    }
  });
  for (auto _ : state) {
    ping.Invoke(1);
    pong.Wait(1);
  }
  stop = true;  // ordered before the partner's next Wait returns
  ping.Invoke(1);
  partner.join();
  state.counters["handoffs"] =
      benchmark::Counter(2 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_TriggerHandoff(benchmark::State& state) { RoundTrips<Trigger>(state); }
BENCHMARK(BM_TriggerHandoff)->UseRealTime();

void BM_TriggerHandoff_Baseline(benchmark::State& state) {
  RoundTrips<CondVarLatch>(state);
}
BENCHMARK(BM_TriggerHandoff_Baseline)->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
