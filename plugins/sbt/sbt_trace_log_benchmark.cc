#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/sbt_trace_log.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// A message that is costly to build: the closed gate must never build it.
std::string ExpensiveMessage() {
  std::string text;
  for (int i = 0; i < 64; ++i) text += std::to_string(i * 7919);
  return text;
}

void BM_SbtTraceClosedGate(benchmark::State& state) {
  FLAGS_sbt_trace_file_fd = 1;
  FLAGS_log_level = 1;  // Debugging lines are off.
  for (auto _ : state) {
    SBT_TRACE_DEBUG("%s", ExpensiveMessage().c_str());
    benchmark::ClobberMemory();  // Re-read the flags every round.
  }
  FLAGS_sbt_trace_file_fd = -1;
}
BENCHMARK(BM_SbtTraceClosedGate);

// Only reads the level, as the closed gate does at best.
void BM_SbtTraceClosedGate_Baseline(benchmark::State& state) {
  FLAGS_sbt_trace_file_fd = 1;
  FLAGS_log_level = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FLAGS_log_level >= kSbtDebug);
    benchmark::ClobberMemory();
  }
  FLAGS_sbt_trace_file_fd = -1;
}
BENCHMARK(BM_SbtTraceClosedGate_Baseline);

// A trace file on tmpfs, emptied now and then so it stays small.
class TmpfsFile {
 public:
  TmpfsFile() : path_("/dev/shm/sbt_trace_benchmark_XXXXXX") {
    const int created = mkstemp(&path_[0]);
    PCHECK(created >= 0) << path_;
    close(created);
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND);
    PCHECK(fd_ >= 0) << path_;
  }
  ~TmpfsFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  void TrimEvery(int64_t round) {
    if ((round & 0xFFFF) == 0) PCHECK(ftruncate(fd_, 0) == 0);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

constexpr char kMessage[] = "Write: file: piece_0001 offset: 4194304";

void BM_SbtTraceLine(benchmark::State& state) {
  TmpfsFile file;
  FLAGS_sbt_trace_file_fd = file.fd();
  FLAGS_log_level = 1;
  int64_t round = 0;
  for (auto _ : state) {
    SBT_TRACE_INFO("%s", kMessage);
    file.TrimEvery(++round);
  }
  FLAGS_sbt_trace_file_fd = -1;
}
BENCHMARK(BM_SbtTraceLine);

// The same line formatted once with snprintf and written once.
void BM_SbtTraceLine_Baseline(benchmark::State& state) {
  TmpfsFile file;
  const int pid = getpid();
  int64_t round = 0;
  char line[256];
  for (auto _ : state) {
    const int n = snprintf(line, sizeof(line),
                           "%s:%d %c%02d%02d %02d:%02d:%02d.%06ld %d %s\n",
                           __FILE__, __LINE__, 'I', 5, 17, 12, 34, 56,
                           static_cast<long>(round % 1000000), pid, kMessage);
    [[maybe_unused]] const ssize_t written = write(file.fd(), line, n);
    file.TrimEvery(++round);
  }
}
BENCHMARK(BM_SbtTraceLine_Baseline);

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
