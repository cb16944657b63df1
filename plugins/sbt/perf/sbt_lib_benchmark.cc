// Whole data path through the exported entry points, as a database host
// drives it (sbtinit, the function table, flags 0), against the loopback
// storage service on a RAM disk (/dev/shm), in this process or in a
// process of its own:
//
//   BM_SbtBackupUnique     a piece of data the service has never seen;
//   BM_SbtBackupDuplicate  a second piece with the same bytes as a first
//                          one written just before (untimed);
//   BM_SbtRestore          reading a piece back, comparing every block
//                          with what was written (the host's check);
//   BM_RamDiskWrite        the medium's own ceiling, no library: files of
//                          the same size written straight into the RAM
//                          disk in 4 MiB pwrites, one thread per file. The
//                          service writes every byte of a piece, new or
//                          duplicate, into one file this way, and a file
//                          takes one write at a time.
//   BM_MachineMemcpy       the machine's copy limit per thread (1 and 4
//                          threads at once): copies of 1 MiB from a buffer
//                          of 1 MiB into one of the argument's size (1 MiB,
//                          in the caches; 256 MiB, to and from memory, as a
//                          channel's copies into its write blocks go), both
//                          warm from the first step;
//   BM_MachineLoopbackTcp  the machine's socket limit per thread (1 and 4
//                          threads): sends of 1 MiB over a TCP connection
//                          on 127.0.0.1 to a thread that reads them into a
//                          warm buffer of 1 MiB;
//   BM_RemovePieces        one sbtremove2 of as many pieces as the argument
//                          says, the files made on the service's disk
//                          before each iteration (untimed); each removal
//                          goes under its name's claim: the claim's create,
//                          the removal and the claim's release;
//   BM_RemovePieces_Baseline  the same three calls per piece sent bare
//                          through the gRPC stub, one after another for
//                          each piece (the claim's exclusive create, the
//                          removal, the claim's removal), with as many
//                          pieces in flight as a removal of the library
//                          has by default.
//   BM_OverlappingRemovals three sbtremove2 of the same pieces at once, in
//                          three sessions, each with every piece in flight
//                          (--sbt_max_outstanding_find_files_calls): a
//                          piece another removal holds is refused as
//                          claimed, each refusal telling the claim's age
//                          from a listing of the folder of claims;
//   BM_OverlappingRemovals_Baseline  one such sbtremove2 of them alone.
//
// (The hashing limits are open_util/base's sha1_benchmark, one stream, and
// sha1_multi_buf_benchmark, streams side by side in a build's lanes.)
//
// Arguments of the data benchmarks: the number of channels, each its own
// session on its own thread; the transport (0: gRPC, 1: ProtoRPC on
// SunRPC); and where the service runs (service_process 0: in this process;
// 1: the service binary in a process of its own, so that the minor page
// faults this process counts and a profiler attached to it are the host's
// and the library's alone). Before the first timed step every session
// writes, restores and removes a piece of its own, so that what is measured
// is a session's later pieces, as a backup of many pieces runs. Every
// channel moves SBT_BENCH_BYTES_PER_CHANNEL bytes a step (default 1 GiB; a
// smaller figure gives a quick run) in host blocks of 1 MiB. The data is
// seeded random: a 64 MiB pool per channel, and in every 4 KiB page of a
// block the channel, the piece's stamp and the block's own number and
// page, so no chunk repeats within a piece, across channels or across
// steps.
//
// With SBT_BENCH_SERVICE="<port>:<sunrpc port>" the service_process cases
// use a loopback_storage_service started beforehand (with --view bench and
// --sunrpc-port) instead of their own. With SBT_BENCH_PERF_FIFO naming the
// control FIFO of a `perf record --delay=-1 --control=fifo:<path>`, perf
// samples the timed steps only; several FIFOs separated by ':' (one perf on
// this process, one on the service's) sample both sides of the same steps.
//
// Counters: bytes_per_second over all channels; plain_share, the part of
// the written bytes that went plain (hashing behind), from the statistics
// the library traces at sbtclose2; cores, the CPU time of this process
// (host threads and library, and the service when it runs here) over the
// timed steps' wall time: how many of the machine's processors a run keeps
// busy; and faults_per_MiB, this process's minor page faults in the timed
// steps per MiB the channels moved, a count that the machine's load does
// not change.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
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
#include "open_util/thread/event_driver.h"
#include "open_util/thread/thread_pool.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/grpc_stub.h"
#include "plugins/sbt/perf/transfer_stats.h"
#include "plugins/sbt/ram_disk_service_for_test.h"
#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/sbt_lib.h"
#include "plugins/sbt/view_namespace.h"
#include "testing/benchmark/fault_counter.h"
#include "testing/loopback_storage/loopback_service_process_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

constexpr int64_t kHostBlock = int64_t{1} << 20;
constexpr int64_t kPage = 4096;
constexpr int64_t kPoolBytes = int64_t{64} << 20;
constexpr unsigned long kInitInTraceFile = 2;
constexpr unsigned long kInitInEnd = 0;
int64_t kDataFileType = 1;

int64_t BytesPerChannel() {
  const char* text = getenv("SBT_BENCH_BYTES_PER_CHANNEL");
  int64_t bytes = text == nullptr ? int64_t{1} << 30 : atoll(text);
  if (bytes < kHostBlock) bytes = kHostBlock;
  return bytes / kHostBlock * kHostBlock;
}

// Where a session finds the service, and the trace file it writes.
struct Endpoint {
  std::string trace;
  std::string mount_path;
  int port = 0;
  int sunrpc_port = 0;

  // The session parameters for the service over gRPC, or over SunRPC when
  // `sunrpc`.
  std::string Parms(bool sunrpc) const {
    std::string parms = "vips=127.0.0.1,mount_path=" + mount_path +
                        ",sbt_server_port=" + std::to_string(port);
    if (sunrpc) {
      parms += ",sbt_use_grpc=false,sbt_sunrpc_server_port=" +
               std::to_string(sunrpc_port);
    }
    return parms;
  }
};

// The service in this process on a RAM disk, made once for the process;
// the trace file lies beside the service's files.
struct Service {
  Endpoint endpoint;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server;

  Service() {
    loopback_storage::ServerOptions options;
    options.views = {"bench"};
    options.sunrpc_port = 0;
    RamDiskService started =
        StartRamDiskService("sbt_lib_benchmark", options, "store");
    CHECK(started.server != nullptr)
        << "a tmpfs root in /dev/shm is needed: " << started.error;
    server = std::move(started.server);
    endpoint.trace = started.root + "/sbtio.log";
    endpoint.mount_path = server->MountPath("bench");
    endpoint.port = server->port();
    endpoint.sunrpc_port = server->sunrpc_port();
  }
};

Service& TheService() {
  static Service* service = new Service();
  return *service;
}

// The service binary in a process of its own on a RAM disk folder, started
// once for the process and stopped (its folder removed) at exit; or, with
// SBT_BENCH_SERVICE="<port>:<sunrpc port>", one started beforehand.
class ServiceProcess {
 public:
  ServiceProcess() {
    const char* ports = getenv("SBT_BENCH_SERVICE");
    if (ports != nullptr) {
      CHECK_EQ(sscanf(ports, "%d:%d", &endpoint_.port, &endpoint_.sunrpc_port),
               2)
          << "SBT_BENCH_SERVICE=<port>:<sunrpc port>";
    }
    std::string dir = "/dev/shm/sbt_lib_benchmark.XXXXXX";
    CHECK(mkdtemp(&dir[0]) != nullptr) << "a tmpfs in /dev/shm is needed";
    root_ = dir;
    endpoint_.trace = root_ + "/sbtio.log";
    endpoint_.mount_path =
        loopback_storage::LoopbackServiceProcess::MountPath("bench");
    if (ports != nullptr) return;
    process_ = std::make_unique<loopback_storage::LoopbackServiceProcess>(
        root_ + "/store", std::vector<std::string>{"bench"});
    process_->ServeSunRpc();
    CHECK(process_->Start()) << process_->error();
    endpoint_.port = process_->port();
    endpoint_.sunrpc_port = process_->sunrpc_port();
  }
  ~ServiceProcess() {
    process_.reset();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root_, ignored);
  }

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  std::string root_;
  Endpoint endpoint_;
  // Null when the service runs on its own (SBT_BENCH_SERVICE).
  std::unique_ptr<loopback_storage::LoopbackServiceProcess> process_;
};

// The service of the data benchmarks: in this process, or in a process of
// its own when `own_process`.
const Endpoint& ServiceEndpoint(bool own_process) {
  if (!own_process) return TheService().endpoint;
  static ServiceProcess process;
  return process.endpoint();
}

// A stamp no piece of the process used before.
uint32_t NextStamp() {
  static std::atomic<uint32_t> last{0};
  return ++last;
}

// The blocks of one channel: block i of the piece stamped `stamp` is a
// slice of the channel's random pool with (seed, stamp, i, page) written at
// the start of every page. A new stamp gives bytes no earlier one had, so
// a piece written with it is new to the service's chunk store whatever ran
// before in the process.
class BlockSource {
 public:
  explicit BlockSource(uint32_t seed) : seed_(seed), pool_(kPoolBytes, '\0') {
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i < pool_.size(); i += 8) {
      const uint64_t v = gen();
      memcpy(&pool_[i], &v, 8);
    }
  }

  // The bytes of block `i` of the piece stamped `stamp`, valid until the
  // next call.
  const char* Block(uint32_t stamp, int64_t i) {
    char* block = &pool_[(i * kHostBlock) % kPoolBytes];
    for (int64_t page = 0; page < kHostBlock / kPage; ++page) {
      const uint64_t words[2] = {(uint64_t{seed_} << 32) | stamp,
                                 static_cast<uint64_t>(i * 256 + page)};
      memcpy(block + page * kPage, words, sizeof(words));
    }
    return block;
  }

  // `length` bytes of the pool as they are, from `offset` modulo the
  // pool's size; `length` must divide the pool's size.
  const char* Span(int64_t offset, int64_t length) const {
    CHECK_EQ(kPoolBytes % length, 0);
    return &pool_[offset % kPoolBytes / length * length];
  }

 private:
  const uint32_t seed_;
  std::string pool_;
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

  // sbtinit and sbtinit2 against `service`, over SunRPC when `sunrpc`,
  // with the session parameters `extra` ("item=value,...") besides the
  // service's; an empty text on success, else the failure.
  std::string Start(const Endpoint& service, bool sunrpc,
                    const std::string& extra = "") {
    bserc se = {0, 0};
    sbtinit_input input[] = {
        {kInitInTraceFile, const_cast<char*>(service.trace.c_str())},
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
    const std::string parms =
        service.Parms(sunrpc) + (extra.empty() ? "" : "," + extra);
    sbtinit2_input input2[] = {
        {SBT_INIT2IN_TRACE_FILE, const_cast<char*>(service.trace.c_str())},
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
    return Remove(std::vector<std::string>{name});
  }

  // One sbtremove2 of every piece of `names`.
  std::string Remove(std::vector<std::string> names) {
    std::vector<char*> list;
    for (std::string& name : names) list.push_back(&name[0]);
    list.push_back(nullptr);
    return fptr_->sbt_mms_fptr_sbtremove2(ctx_, 0, list.data()) == 0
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

enum class Kind { kUnique, kDuplicate, kRestore };

// CPU seconds this process (host threads, library, and the service when
// it runs here) has used.
double ProcessCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const struct timeval& tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Sends `command` ("enable\n" or "disable\n") to each perf control FIFO
// that SBT_BENCH_PERF_FIFO names (paths separated by ':', one per perf
// process: the host's, the service's), so that a profile holds the timed
// steps only; nothing when unset.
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

// Runs `step` on every channel at once, each on a thread of its own, and
// returns the first failure (empty when none).
std::string OnEveryChannel(
    std::vector<std::unique_ptr<Channel>>* channels,
    const std::function<std::string(int, Channel*)>& step) {
  // Each channel stands for a host's thread: its SBT calls block.
  thread::ThreadPool::Params params;
  params.marks_workers = false;
  thread::ThreadPool pool(static_cast<int>(channels->size()), params);
  std::vector<std::string> failures(channels->size());
  thread::Trigger done;
  for (size_t c = 0; c < channels->size(); ++c) {
    pool.Add([&, c]() {
      failures[c] = step(static_cast<int>(c), (*channels)[c].get());
      done.Invoke(1);
    });
  }
  done.Wait(static_cast<int>(channels->size()));
  for (const std::string& failure : failures) {
    if (!failure.empty()) return failure;
  }
  return "";
}

void RunSbt(benchmark::State& state, Kind kind) {
  const int num_channels = static_cast<int>(state.range(0));
  const bool sunrpc = state.range(1) != 0;
  const Endpoint& service = ServiceEndpoint(state.range(2) != 0);
  const int64_t blocks = BytesPerChannel() / kHostBlock;
  const std::string trace = service.trace;
  auto name = [](int c, const char* what, uint32_t stamp) {
    return StringPrintf("bench_%s_%u_%d", what, stamp, c);
  };
  std::vector<std::unique_ptr<Channel>> channels;
  for (int c = 0; c < num_channels; ++c) {
    channels.push_back(std::make_unique<Channel>(1000 + c));
  }
  std::string failure =
      OnEveryChannel(&channels, [&](int, Channel* channel) {
        return channel->Start(service, sunrpc);
      });
  // Each session's first piece: written, read back and removed.
  if (failure.empty()) {
    const uint32_t stamp = NextStamp();
    failure = OnEveryChannel(&channels, [&](int c, Channel* channel) {
      const std::string piece = name(c, "warm", stamp);
      std::string step = channel->Backup(piece, stamp, blocks);
      if (step.empty()) step = channel->Restore(piece, stamp, blocks);
      if (step.empty()) step = channel->Remove(piece);
      return step;
    });
  }
  bench::FaultCounter faults;
  int64_t logical = 0;
  int64_t plain = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  for (auto _ : state) {
    if (!failure.empty()) break;
    state.PauseTiming();
    // Every round's data is new: a unique piece must not find the chunks
    // of an earlier round, nor a duplicate one those of anything but its
    // first piece.
    const uint32_t stamp = NextStamp();
    const int64_t trace_offset = FileSizeOrZero(trace);
    // The piece the timed step reads or repeats.
    if (kind != Kind::kUnique) {
      failure = OnEveryChannel(&channels, [&](int c, Channel* channel) {
        return channel->Backup(name(c, "first", stamp), stamp, blocks);
      });
    }
    state.ResumeTiming();
    ProfilerControl("enable\n");
    faults.Start();
    const double cpu_before = ProcessCpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    if (failure.empty()) {
      failure = OnEveryChannel(&channels, [&](int c, Channel* channel) {
        return kind == Kind::kRestore
                   ? channel->Restore(name(c, "first", stamp), stamp, blocks)
                   : channel->Backup(name(c, "second", stamp), stamp, blocks);
      });
    }
    cpu_seconds += ProcessCpuSeconds() - cpu_before;
    faults.Stop();
    wall_seconds += std::chrono::duration<double>(
                        std::chrono::steady_clock::now() - wall_before)
                        .count();
    ProfilerControl("disable\n");
    state.PauseTiming();
    std::string trace_text;
    if (kind != Kind::kRestore &&
        ReadFileFrom(trace, trace_offset, &trace_text)) {
      for (int c = 0; c < num_channels; ++c) {
        TransferStats stats;
        if (FindTransferStats(trace_text, TransferKind::kWrite,
                              name(c, "second", stamp), &stats)) {
          logical += stats.logical_bytes;
          plain += stats.non_chunked_bytes;
        }
      }
    }
    // Nothing stays on the RAM disk between rounds.
    const std::string removed =
        OnEveryChannel(&channels, [&](int c, Channel* channel) {
          std::string first = kind == Kind::kUnique
                                  ? ""
                                  : channel->Remove(name(c, "first", stamp));
          std::string second =
              kind == Kind::kRestore
                  ? ""
                  : channel->Remove(name(c, "second", stamp));
          return first.empty() ? second : first;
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
  state.counters["cores"] = cpu_seconds / wall_seconds;
  bench::SetFaultsPerMiB(&state, faults.faults(), bytes);
  if (kind != Kind::kRestore) {
    if (logical == 0) {
      state.SkipWithError("no transfer statistics in the trace file");
      return;
    }
    state.counters["plain_share"] = static_cast<double>(plain) / logical;
  }
}

void BM_SbtBackupUnique(benchmark::State& state) {
  RunSbt(state, Kind::kUnique);
}
void BM_SbtBackupDuplicate(benchmark::State& state) {
  RunSbt(state, Kind::kDuplicate);
}
void BM_SbtRestore(benchmark::State& state) { RunSbt(state, Kind::kRestore); }

void BM_RamDiskWrite(benchmark::State& state) {
  const int num_files = static_cast<int>(state.range(0));
  const int64_t bytes = BytesPerChannel();
  constexpr int64_t kWrite = int64_t{4} << 20;
  const std::string dir = TheService().endpoint.trace + ".files";
  CHECK_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
  // Sources as large as the channels' pools, so that the bytes come from
  // memory as the service's chunks do, not from the processor's cache.
  std::vector<std::unique_ptr<BlockSource>> sources;
  for (int f = 0; f < num_files; ++f) {
    sources.push_back(std::make_unique<BlockSource>(2000 + f));
  }
  for (auto _ : state) {
    thread::ThreadPool pool(num_files);
    thread::Trigger done;
    for (int f = 0; f < num_files; ++f) {
      pool.Add([&, f]() {
        const std::string name = dir + "/" + std::to_string(f);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHECK_GE(fd, 0) << name;
        for (int64_t offset = 0; offset < bytes; offset += kWrite) {
          CHECK_EQ(pwrite(fd, sources[f]->Span(offset, kWrite), kWrite, offset),
                   kWrite)
              << name;
        }
        close(fd);
        done.Invoke(1);
      });
    }
    done.Wait(num_files);
    state.PauseTiming();
    for (int f = 0; f < num_files; ++f) {
      unlink((dir + "/" + std::to_string(f)).c_str());
    }
    state.ResumeTiming();
  }
  rmdir(dir.c_str());
  state.SetBytesProcessed(state.iterations() * num_files * bytes);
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

// The removals a removal of the library has in flight by default
// (--sbt_max_outstanding_find_files_calls).
constexpr int kRemovalsInFlight = 10;

// The names of `count` pieces, made as files of the view "bench" on the
// service's disk: a few bytes each, as the removal cares only for names.
std::vector<std::string> MakePieceFiles(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(StringPrintf("bench_removed_%04d", i));
    std::ofstream(TheService().server->LocalPath("bench/" + names.back()))
        << "piece";
  }
  return names;
}

void BM_RemovePieces(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // The channel's data pool goes unused: no piece is written.
  Channel channel(3000);
  std::string failure = channel.Start(TheService().endpoint, false);
  for (auto _ : state) {
    if (!failure.empty()) break;
    state.PauseTiming();
    const std::vector<std::string> names = MakePieceFiles(count);
    state.ResumeTiming();
    failure = channel.Remove(names);
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_RemovePieces_Baseline(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // Slots of the in-flight window: a piece takes one, its last callback
  // gives it back. They outlive the stub, whose last callbacks use them.
  thread::Trigger slots;
  slots.Invoke(kRemovalsInFlight);
  std::atomic<int> failures{0};
  auto ed = std::make_shared<thread::EventDriver>(1, "benchmark", 1);
  auto stub = std::make_shared<GRpcStub>(
      "127.0.0.1", TheService().server->port(), ed, GRpcStubSettings());
  const auto failed = [&failures](const Error& error, bool refused) {
    if (!error.Ok() || refused) ++failures;
  };
  const auto remove = [stub](const std::string& dir, const std::string& name,
                             std::function<void(Error, bool)> done) {
    auto arg = std::make_shared<StubInterface::RemoveFileArg>();
    arg->set_parent_dir_name(dir);
    arg->set_file_name(name);
    stub->RemoveFile(
        std::move(arg),
        [done = std::move(done)](
            Error error,
            std::shared_ptr<StubInterface::RemoveFileResult> result) {
          done(std::move(error), result == nullptr || result->has_error());
        });
  };
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> names = MakePieceFiles(count);
    mkdir(TheService().server->LocalPath("bench/.sbt_claims").c_str(), 0755);
    state.ResumeTiming();
    for (const std::string& name : names) {
      slots.Wait(1);
      const std::string claim = name + ".0000000000000000.tmp";
      // The library's own request of an exclusive create.
      auto create = NewExclusiveCreateArg("/bench/.sbt_claims", claim,
                                          /*is_dir=*/false);
      stub->CreateFile(
          std::move(create),
          [&, name, claim](
              Error error,
              std::shared_ptr<StubInterface::CreateFileOrDirResult> result) {
            failed(error, result == nullptr || result->has_error());
            remove("/bench/", name, [&, claim](Error error, bool refused) {
              failed(error, refused);
              remove("/bench/.sbt_claims/", claim,
                     [&](Error error, bool refused) {
                       failed(error, refused);
                       slots.Invoke(1);
                     });
            });
          });
    }
    // Every piece's calls answered; the slots back for the next iteration.
    slots.Wait(kRemovalsInFlight);
    slots.Invoke(kRemovalsInFlight);
  }
  stub.reset();
  if (failures.load() > 0) {
    state.SkipWithError("a call failed");
    return;
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Removals of the same `count` pieces by `removals` sessions at once, each
// with every piece in flight; a piece another removal holds is refused as
// claimed, any other failure fails the benchmark.
void RunRemovals(benchmark::State& state, int removals) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Channel>> channels;
  std::string failure;
  for (int r = 0; r < removals && failure.empty(); ++r) {
    // The channels' data pools go unused: no piece is written.
    channels.push_back(std::make_unique<Channel>(3100 + r));
    failure = channels.back()->Start(
        TheService().endpoint, false,
        "sbt_max_outstanding_find_files_calls=" + std::to_string(count));
  }
  for (auto _ : state) {
    if (!failure.empty()) break;
    state.PauseTiming();
    const std::vector<std::string> names = MakePieceFiles(count);
    state.ResumeTiming();
    std::vector<std::string> removed(removals);
    std::vector<std::thread> threads;
    for (int r = 0; r < removals; ++r) {
      threads.emplace_back([&, r] { removed[r] = channels[r]->Remove(names); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& outcome : removed) {
      if (!outcome.empty() &&
          outcome.find("[kExists]: Claimed ") == std::string::npos) {
        failure = outcome;
      }
    }
  }
  channels.clear();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Three sbtremove2 of the same pieces at once, every piece in flight; and
// one of them alone, the baseline.
void BM_OverlappingRemovals(benchmark::State& state) { RunRemovals(state, 3); }
void BM_OverlappingRemovals_Baseline(benchmark::State& state) {
  RunRemovals(state, 1);
}

// One and four channels, over gRPC and over SunRPC, with the service in
// this process and in a process of its own.
void ChannelsAndTransports(benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "sunrpc", "service_process"});
  for (int service_process : {0, 1}) {
    for (int sunrpc : {0, 1}) {
      for (int channels : {1, 4}) b->Args({channels, sunrpc, service_process});
    }
  }
}

BENCHMARK(BM_SbtBackupUnique)
    ->Apply(ChannelsAndTransports)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_SbtBackupDuplicate)
    ->Apply(ChannelsAndTransports)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_SbtRestore)
    ->Apply(ChannelsAndTransports)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_RamDiskWrite)->Arg(1)->Arg(4)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MachineMemcpy)
    ->Arg(kHostBlock)
    ->Arg(256 * kHostBlock)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_MachineLoopbackTcp)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RemovePieces)->Arg(1000)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RemovePieces_Baseline)->Arg(1000)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OverlappingRemovals)->Arg(2500)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OverlappingRemovals_Baseline)
    ->Arg(2500)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
