// EventDriver against Boost.Asio's io_context and a mutex + condition
// variable executor, each with one thread running the closures, fed from
// the benchmark's own (foreign) thread.
//
// - BM_EventDriverAdd: bursts of 1000 tiny closures (each bumps a
//   counter); the caller waits for every burst to finish. Baseline:
//   boost::asio::post to an io_context run by one thread.
// - BM_EventDriverAddLatency: one closure at a time, from Add until it has
//   run (the runner falls idle between closures). Baseline: the same
//   through Asio.
// - BM_EventDriverAddCondvar: the bursts again; Baseline: a std::mutex,
//   std::deque and std::condition_variable executor.
// - BM_EventDriverTimerCancel: a delayed Add and its Cancel, on a driver
//   whose one worker waits for an earlier timer (so the new timers do not
//   interrupt it). Baseline: the same pair on a std::set of deadlines (with
//   their closures) under a std::mutex.
// - BM_EventDriverDescriptorPingPong: one byte over a socket pair to a
//   descriptor callback on the driver's worker, which sends it back.
//   Baseline: the same echo run by a thread of its own in a bare epoll
//   loop.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "benchmark/benchmark.h"
#include "boost/asio/executor_work_guard.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/post.hpp"
#include "glog/logging.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/thread/event_driver.h"
#include "open_util/thread/executor_benchmark_util.h"

namespace talvenor {
namespace thread {
namespace {

// An io_context run by one thread, fed by boost::asio::post.
class AsioExecutor {
 public:
  AsioExecutor()
      : guard_(boost::asio::make_work_guard(context_)),
        runner_([this] { context_.run(); }) {}
  ~AsioExecutor() {
    guard_.reset();
    runner_.join();
  }
  template <typename F>
  void Add(F f) {
    boost::asio::post(context_, std::move(f));
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard_;
  std::thread runner_;
};

// Adds one closure at a time and waits until it has run.
template <typename Executor>
void RunOneAtATime(benchmark::State& state, Executor* executor) {
  std::atomic<int64_t> done{0};
  int64_t target = 0;
  for (auto _ : state) {
    executor->Add([&done] { done.fetch_add(1, std::memory_order_release); });
    ++target;
    while (done.load(std::memory_order_acquire) < target) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EventDriverAdd(benchmark::State& state) {
  EventDriver ed(1, "benchmark", 1);
  RunBatches(state, &ed);
}
BENCHMARK(BM_EventDriverAdd)->UseRealTime();

void BM_EventDriverAdd_Baseline(benchmark::State& state) {
  AsioExecutor executor;
  RunBatches(state, &executor);
}
BENCHMARK(BM_EventDriverAdd_Baseline)->UseRealTime();

void BM_EventDriverAddLatency(benchmark::State& state) {
  EventDriver ed(1, "benchmark", 1);
  RunOneAtATime(state, &ed);
}
BENCHMARK(BM_EventDriverAddLatency)->UseRealTime();

void BM_EventDriverAddLatency_Baseline(benchmark::State& state) {
  AsioExecutor executor;
  RunOneAtATime(state, &executor);
}
BENCHMARK(BM_EventDriverAddLatency_Baseline)->UseRealTime();

void BM_EventDriverAddCondvar(benchmark::State& state) {
  EventDriver ed(1, "benchmark", 1);
  RunBatches(state, &ed);
}
BENCHMARK(BM_EventDriverAddCondvar)->UseRealTime();

void BM_EventDriverAddCondvar_Baseline(benchmark::State& state) {
  CondVarPool pool(1);
  RunBatches(state, &pool);
}
BENCHMARK(BM_EventDriverAddCondvar_Baseline)->UseRealTime();

// Timers far enough ahead never to fire during a run.
constexpr int kFarMsecs = 3600 * 1000;

void BM_EventDriverTimerCancel(benchmark::State& state) {
  EventDriver ed(1, "benchmark", 1);
  // The earliest timer: the worker's wait is not shortened by the others.
  const int64_t anchor = ed.Add([] {}, kFarMsecs / 2);
  for (auto _ : state) {
    const int64_t event_id = ed.Add([] {}, kFarMsecs);
    benchmark::DoNotOptimize(ed.Cancel(event_id));
  }
  ed.Cancel(anchor);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDriverTimerCancel)->UseRealTime();

// Delayed closures in a std::set ordered by deadline, then id, under a
// mutex; Cancel looks a timer up by both.
class SetTimers {
 public:
  struct Timer {
    int64_t deadline_usecs;
    int64_t id;
    std::function<void()> cb;
    bool operator<(const Timer& other) const {
      return std::tie(deadline_usecs, id) <
             std::tie(other.deadline_usecs, other.id);
    }
  };
  std::pair<int64_t, int64_t> Add(std::function<void()> cb,
                                  int interval_msecs) {
    const int64_t deadline_usecs =
        MonotonicTime::NowUsecs() + int64_t{interval_msecs} * 1000;
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t id = next_id_++;
    timers_.insert(Timer{deadline_usecs, id, std::move(cb)});
    return {deadline_usecs, id};
  }
  bool Cancel(std::pair<int64_t, int64_t> handle) {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.erase(Timer{handle.first, handle.second, nullptr}) > 0;
  }

 private:
  std::mutex mu_;
  std::set<Timer> timers_;
  int64_t next_id_ = 0;
};

void BM_EventDriverTimerCancel_Baseline(benchmark::State& state) {
  SetTimers timers;
  timers.Add([] {}, kFarMsecs / 2);
  for (auto _ : state) {
    const std::pair<int64_t, int64_t> handle = timers.Add([] {}, kFarMsecs);
    benchmark::DoNotOptimize(timers.Cancel(handle));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDriverTimerCancel_Baseline)->UseRealTime();

// A local stream socket pair: end 0 non-blocking for the echoing side,
// end 1 blocking for the benchmark's thread.
struct EchoSockets {
  EchoSockets() {
    PCHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0);
    PCHECK(fcntl(fd[0], F_SETFL, O_NONBLOCK) == 0);
  }
  ~EchoSockets() {
    close(fd[0]);
    close(fd[1]);
  }
  // Sends whatever end 0 has received back to the peer.
  void Echo() const {
    char buf[64];
    const ssize_t n = read(fd[0], buf, sizeof(buf));
    if (n > 0) PCHECK(write(fd[0], buf, n) == n);
  }
  // One round trip from the benchmark's side.
  void PingPong() const {
    char byte = 'p';
    PCHECK(write(fd[1], &byte, 1) == 1);
    PCHECK(read(fd[1], &byte, 1) == 1);
  }
  int fd[2];
};

void BM_EventDriverDescriptorPingPong(benchmark::State& state) {
  EchoSockets sockets;
  EventDriver ed(1, "benchmark", 1);
  CHECK(ed.RegisterDescriptor(sockets.fd[0], EPOLLIN, [&sockets](uint32_t) {
            sockets.Echo();
          }).Ok());
  for (auto _ : state) sockets.PingPong();
  ed.UnregisterDescriptor(sockets.fd[0]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDriverDescriptorPingPong)->UseRealTime();

void BM_EventDriverDescriptorPingPong_Baseline(benchmark::State& state) {
  EchoSockets sockets;
  int stop_pipe[2];
  PCHECK(pipe(stop_pipe) == 0);
  const int epoll_desc = epoll_create1(0);
  PCHECK(epoll_desc >= 0);
  for (const int desc : {sockets.fd[0], stop_pipe[0]}) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = desc;
    PCHECK(epoll_ctl(epoll_desc, EPOLL_CTL_ADD, desc, &ev) == 0);
  }
  std::thread loop([&] {
    for (;;) {
      struct epoll_event ev;
      if (epoll_wait(epoll_desc, &ev, 1, -1) != 1) continue;
      if (ev.data.fd == stop_pipe[0]) return;
      sockets.Echo();
    }
  });
  for (auto _ : state) sockets.PingPong();
  PCHECK(write(stop_pipe[1], "q", 1) == 1);
  loop.join();
  close(epoll_desc);
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDriverDescriptorPingPong_Baseline)->UseRealTime();

}  // namespace
}  // namespace thread
}  // namespace talvenor
