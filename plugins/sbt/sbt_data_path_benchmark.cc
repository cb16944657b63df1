// The data path through the exported entry points, as a database host
// drives it (sbtinit, the function table, flags 0), against the loopback
// storage service binary in a process of its own with its files on the RAM
// disk (/dev/shm): the minor page faults this process counts are the host's
// and the library's alone, not the service's.
//
//   BM_UniqueWrite     a piece of data the service has never seen;
//   BM_DuplicateWrite  a piece with the same bytes as one written just
//                      before (untimed);
//   BM_Restore         reading a piece back, each block compared with what
//                      was written (the host's check).
//
// Arguments: the transport (0 gRPC, 1 ProtoRPC on SunRPC) and the number of
// channels, each a session of its own on a thread of its own. Before the
// first timed step every session writes, restores and removes a piece of
// its own, so that what is measured is a session's later pieces, as a
// backup of many pieces runs. Every channel moves
// SBT_BENCH_BYTES_PER_CHANNEL bytes a step (default 512 MiB) in host blocks
// of 1 MiB; every 4 KiB page of a block carries the channel, the step and
// the block's number, so no chunk repeats within a piece, across channels
// or across steps.
//
// With SBT_BENCH_SERVICE="<port>:<sunrpc port>" the benchmark uses a
// loopback_storage_service started beforehand (with --view bench and
// --sunrpc-port) instead of its own, so that a profiler attached to this
// process alone sees the host's side only. With SBT_BENCH_PERF_FIFO naming
// the control FIFO of a `perf record --delay=-1 --control=fifo:<path>`,
// perf samples the timed steps only; several FIFOs separated by ':' (one
// perf on this process, one on the service's) sample both sides of the
// same steps.
//
// Beside them, the machine's own limits that the phases are held against,
// each per thread (1 and 4 threads at once):
//
//   BM_MachineMemcpy       copies of 1 MiB from a buffer of 1 MiB into
//                          one of the argument's size (1 MiB, in the
//                          caches; 256 MiB, to and from memory, as a
//                          channel's copies into its write blocks go), both
//                          warm from the first step;
//   BM_MachineLoopbackTcp  sends of 1 MiB over a TCP connection on
//                          127.0.0.1 to a thread that reads them into a
//                          warm buffer of 1 MiB.
//
// (The hashing limits are open_util/base's sha1_benchmark, one stream, and
// sha1_multi_buf_benchmark, streams side by side in a build's lanes.)
//
// Counters: bytes_per_second over all channels; faults_per_mib, the
// process's minor page faults (getrusage) over the timed steps per MiB the
// channels moved (a MiB is 256 pages of 4 KiB: 256 means a fresh page for
// every byte); plain_share on the writes, the part of the bytes written
// plain (hashing behind).

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "boost/filesystem.hpp"
#include "glog/logging.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/perf/transfer_stats.h"
#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_lib.h"
#include "testing/loopback_storage/loopback_service_process_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using test::FileSizeOrZero;
using test::FindTransferStats;
using test::ReadFileFrom;
using test::TransferKind;
using test::TransferStats;

constexpr int64_t kHostBlock = int64_t{1} << 20;
constexpr int64_t kPage = 4096;
constexpr int64_t kSourceBytes = int64_t{64} << 20;
constexpr unsigned long kInitInTraceFile = 2;
constexpr unsigned long kInitInEnd = 0;
int64_t kDataFileType = 1;

enum Transport { kGRpc = 0, kSunRpc = 1 };

int64_t BytesPerChannel() {
  const char* text = getenv("SBT_BENCH_BYTES_PER_CHANNEL");
  int64_t bytes = text == nullptr ? int64_t{512} << 20 : atoll(text);
  if (bytes < kHostBlock) bytes = kHostBlock;
  return bytes / kHostBlock * kHostBlock;
}

// Minor page faults of the whole process so far.
int64_t MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Sends `command` ("enable\n" or "disable\n") to each perf control FIFO
// that SBT_BENCH_PERF_FIFO names (paths separated by ':', one per perf
// process: the host's, the service's); nothing when unset.
void ProfilerControl(const char* command) {
  static const std::vector<int> fds = [] {
    std::vector<int> opened;
    const char* paths = getenv("SBT_BENCH_PERF_FIFO");
    if (paths == nullptr) return opened;
    for (const std::string& path : Split(paths, ":", false, true)) {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        PLOG(WARNING) << "profiler control " << path;
      } else {
        opened.push_back(fd);
      }
    }
    return opened;
  }();
  for (const int fd : fds) {
    if (write(fd, command, strlen(command)) < 0) {
      PLOG(WARNING) << "profiler control";
    }
  }
}

// The service binary on a RAM disk folder, started once for the process
// and stopped (its folder removed) at exit.
class Service {
 public:
  Service() {
    const char* ports = getenv("SBT_BENCH_SERVICE");
    if (ports != nullptr) {
      CHECK_EQ(sscanf(ports, "%d:%d", &port_, &sunrpc_port_), 2)
          << "SBT_BENCH_SERVICE=<port>:<sunrpc port>";
    }
    std::string dir = "/dev/shm/sbt_data_path_benchmark.XXXXXX";
    CHECK(mkdtemp(&dir[0]) != nullptr) << "a tmpfs in /dev/shm is needed";
    root_ = dir;
    trace_ = root_ + "/sbtio.log";
    if (ports != nullptr) return;
    process_ = std::make_unique<loopback_storage::LoopbackServiceProcess>(
        root_ + "/store", std::vector<std::string>{"bench"});
    process_->ServeSunRpc();
    CHECK(process_->Start()) << process_->error();
    port_ = process_->port();
    sunrpc_port_ = process_->sunrpc_port();
  }
  ~Service() {
    process_.reset();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root_, ignored);
  }

  const std::string& trace() const { return trace_; }

  // The session parameters for `transport`.
  std::string Parms(Transport transport) const {
    std::string parms =
        "vips=127.0.0.1,mount_path=" +
        loopback_storage::LoopbackServiceProcess::MountPath("bench") +
        ",sbt_server_port=" + std::to_string(port_);
    if (transport == kSunRpc) {
      parms += ",sbt_use_grpc=false,sbt_sunrpc_server_port=" +
               std::to_string(sunrpc_port_);
    }
    return parms;
  }

 private:
  std::string root_;
  std::string trace_;
  int port_ = 0;
  int sunrpc_port_ = 0;
  // Null when the service runs on its own (SBT_BENCH_SERVICE).
  std::unique_ptr<loopback_storage::LoopbackServiceProcess> process_;
};

Service& TheService() {
  static Service service;
  return service;
}

// The blocks of one channel: slices of a random pool, with (seed, stamp,
// block, page) written at the start of every page.
class BlockSource {
 public:
  explicit BlockSource(uint32_t seed) : seed_(seed), pool_(kSourceBytes, 0) {
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i < pool_.size(); i += 8) {
      const uint64_t v = gen();
      memcpy(&pool_[i], &v, 8);
    }
  }

  // The bytes of block `i` of the piece stamped `stamp`, valid until the
  // next call.
  const char* Block(uint32_t stamp, int64_t i) {
    char* block = &pool_[(i * kHostBlock) % kSourceBytes];
    for (int64_t page = 0; page < kHostBlock / kPage; ++page) {
      const uint64_t words[2] = {(uint64_t{seed_} << 32) | stamp,
                                 static_cast<uint64_t>(i * 256 + page)};
      memcpy(block + page * kPage, words, sizeof(words));
    }
    return block;
  }

 private:
  const uint32_t seed_;
  std::vector<char> pool_;
};

// One SBT session of one channel.
class Channel {
 public:
  explicit Channel(uint32_t seed)
      : source_(seed), buf_(static_cast<char*>(malloc(kHostBlock))) {}
  ~Channel() {
    if (ctx_ != nullptr) fptr_->sbt_mms_fptr_sbtend(ctx_, 0);
    free(ctx_);
    free(buf_);
  }

  // sbtinit and sbtinit2; an empty text on success, else the failure.
  std::string Start(Transport transport) {
    bserc se = {0, 0};
    sbtinit_input input[] = {
        {kInitInTraceFile, const_cast<char*>(TheService().trace().c_str())},
        {kInitInEnd, nullptr}};
    sbtinit_output* output = nullptr;
    if (sbtinit(&se, input, &output) != 0 || output == nullptr) {
      return "sbtinit failed";
    }
    for (sbtinit_output* item = output; item->o_flag != SBT_INITOUT_END;
         ++item) {
      if (item->o_flag == SBT_INITOUT_FUNCTIONS) {
        fptr_ = static_cast<sbt_mms_fptr*>(item->o_thing);
      } else if (item->o_flag == SBT_INITOUT_CTX_SIZE) {
        ctx_ = calloc(1, *static_cast<const unsigned long*>(item->o_thing));
      }
    }
    if (fptr_ == nullptr || ctx_ == nullptr) return "sbtinit gave no table";
    const std::string parms = TheService().Parms(transport);
    sbtinit2_input input2[] = {
        {SBT_INIT2IN_TRACE_FILE,
         const_cast<char*>(TheService().trace().c_str())},
        {SBT_INIT2IN_PARMS, const_cast<char*>(parms.c_str())},
        {SBT_LIST_END, nullptr}};
    sbtinit2_output* output2 = nullptr;
    if (fptr_->sbt_mms_fptr_sbtinit2(ctx_, 0, input2, &output2) != 0) {
      return Failure("sbtinit2");
    }
    return "";
  }

  // Backs up `blocks` blocks stamped `stamp` as piece `name`.
  std::string Backup(const std::string& name, uint32_t stamp,
                     int64_t blocks) {
    std::string piece = name;
    sbtobject objects[] = {{SBT_OBJECT_DB_NAME, const_cast<char*>("bench")},
                           {SBT_OBJECT_FILE_TYPE, &kDataFileType},
                           {SBT_OBJECT_END, nullptr}};
    if (fptr_->sbt_mms_fptr_sbtbackup(ctx_, 0, &piece[0], objects, kHostBlock,
                                      0, 0, 0) != 0) {
      return Failure("sbtbackup");
    }
    for (int64_t i = 0; i < blocks; ++i) {
      // The host fills its buffer anew for each block.
      memcpy(buf_, source_.Block(stamp, i), kHostBlock);
      if (fptr_->sbt_mms_fptr_sbtwrite2(ctx_, 0, buf_) != 0) {
        return Failure("sbtwrite2");
      }
    }
    return fptr_->sbt_mms_fptr_sbtclose2(ctx_, 0) == 0 ? ""
                                                       : Failure("sbtclose2");
  }

  // Restores piece `name` and compares every block with the one stamped
  // `stamp`.
  std::string Restore(const std::string& name, uint32_t stamp,
                      int64_t blocks) {
    std::string piece = name;
    if (fptr_->sbt_mms_fptr_sbtrestore(ctx_, 0, &piece[0], kHostBlock) != 0) {
      return Failure("sbtrestore");
    }
    int64_t i = 0;
    while (fptr_->sbt_mms_fptr_sbtread2(ctx_, 0, buf_) == 0) {
      if (i >= blocks ||
          memcmp(buf_, source_.Block(stamp, i), kHostBlock) != 0) {
        return StringPrintf("block %ld read back wrong", static_cast<long>(i));
      }
      ++i;
    }
    if (i != blocks) return Failure("sbtread2");
    return fptr_->sbt_mms_fptr_sbtclose2(ctx_, 0) == 0 ? ""
                                                       : Failure("sbtclose2");
  }

  std::string Remove(const std::string& name) {
    std::string piece = name;
    char* list[] = {&piece[0], nullptr};
    return fptr_->sbt_mms_fptr_sbtremove2(ctx_, 0, list) == 0
               ? ""
               : Failure("sbtremove2");
  }

 private:
  std::string Failure(const char* call) {
    unsigned long code = 0;
    char* native = nullptr;
    char* utf8 = nullptr;
    fptr_->sbt_mms_fptr_sbterror(ctx_, 0, &code, &native, &utf8);
    return StringPrintf("%s: [%lu] %s", call, code,
                        native == nullptr ? "" : native);
  }

  BlockSource source_;
  char* const buf_;
  sbt_mms_fptr* fptr_ = nullptr;
  void* ctx_ = nullptr;
};

// Runs `step` on every channel at once, each on a thread of its own, and
// returns the first failure (empty when none).
std::string OnEveryChannel(
    const std::vector<std::unique_ptr<Channel>>& channels,
    const std::function<std::string(int, Channel*)>& step) {
  std::vector<std::string> failures(channels.size());
  std::vector<std::thread> threads;
  for (size_t c = 0; c < channels.size(); ++c) {
    threads.emplace_back([&, c] {
      failures[c] = step(static_cast<int>(c), channels[c].get());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) {
    if (!failure.empty()) return failure;
  }
  return "";
}

enum class Phase { kUnique, kDuplicate, kRestore };

void RunPhase(benchmark::State& state, Phase phase) {
  const Transport transport = static_cast<Transport>(state.range(0));
  const int num_channels = static_cast<int>(state.range(1));
  const int64_t blocks = BytesPerChannel() / kHostBlock;
  const std::string trace = TheService().trace();
  // A stamp no piece of the process used before, for each piece.
  static uint32_t next_stamp = 1;
  auto name = [](int c, uint32_t stamp) {
    return StringPrintf("piece_%d_%u", c, stamp);
  };

  std::vector<std::unique_ptr<Channel>> channels;
  for (int c = 0; c < num_channels; ++c) {
    channels.push_back(std::make_unique<Channel>(1000 + c));
  }
  std::string failure = OnEveryChannel(
      channels, [&](int, Channel* channel) { return channel->Start(transport); });
  // Each session's first piece: written, read back and removed.
  if (failure.empty()) {
    const uint32_t stamp = next_stamp++;
    failure = OnEveryChannel(channels, [&](int c, Channel* channel) {
      std::string step = channel->Backup(name(c, stamp), stamp, blocks);
      if (step.empty()) step = channel->Restore(name(c, stamp), stamp, blocks);
      if (step.empty()) step = channel->Remove(name(c, stamp));
      return step;
    });
  }

  int64_t faults = 0;
  int64_t logical = 0;
  int64_t plain = 0;
  for (auto _ : state) {
    if (!failure.empty()) break;
    state.PauseTiming();
    const uint32_t first = next_stamp++;
    const uint32_t second = phase == Phase::kUnique ? first : next_stamp++;
    const int64_t trace_offset = FileSizeOrZero(trace);
    // The piece the timed step reads or repeats.
    if (phase != Phase::kUnique) {
      failure = OnEveryChannel(channels, [&](int c, Channel* channel) {
        return channel->Backup(name(c, first), first, blocks);
      });
    }
    state.ResumeTiming();
    ProfilerControl("enable\n");
    const int64_t faults_before = MinorFaults();
    if (failure.empty()) {
      failure = OnEveryChannel(channels, [&](int c, Channel* channel) {
        switch (phase) {
          case Phase::kUnique:
            return channel->Backup(name(c, first), first, blocks);
          case Phase::kDuplicate:
            return channel->Backup(name(c, second), first, blocks);
          case Phase::kRestore:
            return channel->Restore(name(c, first), first, blocks);
        }
        return std::string("no phase");
      });
    }
    faults += MinorFaults() - faults_before;
    ProfilerControl("disable\n");
    state.PauseTiming();
    std::string trace_text;
    if (phase != Phase::kRestore &&
        ReadFileFrom(trace, trace_offset, &trace_text)) {
      for (int c = 0; c < num_channels; ++c) {
        TransferStats stats;
        if (FindTransferStats(trace_text, TransferKind::kWrite,
                              name(c, second), &stats)) {
          logical += stats.logical_bytes;
          plain += stats.non_chunked_bytes;
        }
      }
    }
    // Nothing stays on the RAM disk between steps.
    const std::string removed =
        OnEveryChannel(channels, [&](int c, Channel* channel) {
          std::string outcome = channel->Remove(name(c, first));
          if (outcome.empty() && second != first) {
            outcome = channel->Remove(name(c, second));
          }
          return outcome;
        });
    if (failure.empty()) failure = removed;
    state.ResumeTiming();
  }
  channels.clear();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const int64_t bytes = state.iterations() * num_channels * blocks * kHostBlock;
  state.SetBytesProcessed(bytes);
  state.counters["faults_per_mib"] =
      static_cast<double>(faults) / (static_cast<double>(bytes) / kHostBlock);
  if (phase != Phase::kRestore) {
    state.counters["plain_share"] =
        logical > 0 ? static_cast<double>(plain) / logical : 0.0;
  }
}

void BM_UniqueWrite(benchmark::State& state) { RunPhase(state, Phase::kUnique); }
void BM_DuplicateWrite(benchmark::State& state) {
  RunPhase(state, Phase::kDuplicate);
}
void BM_Restore(benchmark::State& state) { RunPhase(state, Phase::kRestore); }

// Transport (gRPC, SunRPC) by channels (1, 4).
void Arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"sunrpc", "channels"});
  for (int transport : {kGRpc, kSunRpc}) {
    for (int channels : {1, 4}) benchmark->Args({transport, channels});
  }
  benchmark->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_MachineMemcpy(benchmark::State& state) {
  std::vector<char> from(kHostBlock, 'x');
  std::vector<char> to(state.range(0), 0);
  int64_t offset = 0;
  for (auto _ : state) {
    memcpy(to.data() + offset, from.data(), kHostBlock);
    benchmark::ClobberMemory();
    offset = (offset + kHostBlock) % state.range(0);
  }
  state.SetBytesProcessed(state.iterations() * kHostBlock);
}

// A connected pair of TCP sockets on 127.0.0.1, as {sender, receiver};
// {-1, -1} on failure.
std::pair<int, int> LoopbackTcpPair() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return {-1, -1};
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof(addr);
  int sender = -1;
  int receiver = -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) ==
          0) {
    sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sender >= 0 &&
        connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
            0) {
      receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  close(listener);
  if (receiver < 0) {
    if (sender >= 0) close(sender);
    return {-1, -1};
  }
  return {sender, receiver};
}

void BM_MachineLoopbackTcp(benchmark::State& state) {
  const auto [sender, receiver] = LoopbackTcpPair();
  if (sender < 0) {
    state.SkipWithError("no loopback TCP connection");
    return;
  }
  std::thread reader([receiver = receiver] {
    std::vector<char> buf(kHostBlock);
    while (recv(receiver, buf.data(), buf.size(), 0) > 0) {
    }
  });
  std::vector<char> block(kHostBlock, 'x');
  bool failed = false;
  for (auto _ : state) {
    for (int64_t sent = 0; sent < kHostBlock && !failed;) {
      const ssize_t n =
          send(sender, block.data() + sent, kHostBlock - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      failed = n <= 0;
      if (!failed) sent += n;
    }
    if (failed) break;
  }
  shutdown(sender, SHUT_WR);
  reader.join();
  close(sender);
  close(receiver);
  if (failed) {
    state.SkipWithError("send failed");
    return;
  }
  state.SetBytesProcessed(state.iterations() * kHostBlock);
}

BENCHMARK(BM_UniqueWrite)->Apply(Arguments);
BENCHMARK(BM_DuplicateWrite)->Apply(Arguments);
BENCHMARK(BM_Restore)->Apply(Arguments);
BENCHMARK(BM_MachineMemcpy)
    ->Arg(kHostBlock)
    ->Arg(256 * kHostBlock)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_MachineLoopbackTcp)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
