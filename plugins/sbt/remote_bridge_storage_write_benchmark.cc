// Write path of the storage accessor against the in-process loopback
// storage service on a tmpfs root (/dev/shm), 256 MiB per file, written
// as the host does it: 1 MiB host blocks copied into 4 KiB pages.
//
//   BM_WriteFilePlain            the pipeline without deduplication;
//   BM_WriteFilePlain_Baseline   the same bytes as 4 MiB Writes straight
//                                through the transport, 40 in flight.
//   BM_WriteFileDedupDuplicate   deduplicated write of data the service
//                                already holds;
//   ..._Baseline                 one SHA-1 pass over the same bytes in
//                                24 KiB chunks of contiguous memory (the
//                                hashing bound).
//   BM_WriteFileDedupUnique      deduplicated write of data never seen;
//   ..._Baseline                 BM_WriteFilePlain's work on the same data.
//   BM_WriteHostBlocks           plain write of host blocks of the
//                                argument's size, each copied once as
//                                sbtwrite2 copies it (BlockCopier: small
//                                blocks packed side by side, large ones in
//                                blocks of their own) and handed over on
//                                its own;
//   ..._Baseline                 the same with every block copied into a
//                                pool block of its own size, however small.
//
// The counter plain_share is the part of the logical bytes that went plain;
// on the deduplicated benchmarks, because hashing was behind (more writers
// chunking than --sbt_max_inflight_chunking_requests, the argument).

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "open_util/base/block_copier.h"
#include "open_util/base/buffer_pool.h"
#include "open_util/base/contiguous_buffer.h"
#include "open_util/base/sha1.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/loopback_accessor_for_test.h"
#include "plugins/sbt/ram_disk_service_for_test.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

constexpr int64_t kFileSize = int64_t{256} << 20;
constexpr int64_t kHostBlock = int64_t{1} << 20;
constexpr int64_t kPage = 4096;
constexpr int64_t kWriteBlock = int64_t{4} << 20;
constexpr int64_t kChunk = 24576;
constexpr int kIterations = 4;

// The service, its accessor and the benchmark data, made once. The service
// keeps running until the process ends; only its files go.
struct Bench {
  LoopbackAccessor env;
  std::string data;
  int file_number = 0;

  Bench() {
    loopback_storage::ServerOptions options;
    options.root_dir = MakeRamDiskRoot("write_benchmark");
    CHECK(!options.root_dir.empty()) << "a tmpfs root in /dev/shm is needed";
    options.storage.chunk_store_capacity_bytes = int64_t{1} << 30;
    env = LoopbackAccessor::Start(options);
    data = RandomBytes(kFileSize, 42);
  }

  std::string NextName() { return "f" + std::to_string(file_number++); }
  void Remove(const std::string& name) {
    unlink(env.server->LocalPath("view1/" + name).c_str());
  }
};

int64_t PipelineWrite(Bench* bench, uint64_t stamp);

// Replaces the accessor by a new one, which takes the flags as they are
// now, and warms its connection up first (gRPC widens its flow-control
// window as it measures the link), so that the first benchmark pays no
// more for it than the last.
void RenewAccessor(Bench* bench) {
  bench->env.RenewAccessor();
  for (int i = 0; i < 2; ++i) PipelineWrite(bench, 0);
}

// The same with an accessor that writes every block plain.
void RenewPlainAccessor(Bench* bench) {
  gflags::FlagSaver saver;
  FLAGS_disable_source_side_dedup = true;
  RenewAccessor(bench);
}

Bench* GetBench() {
  static Bench* bench = [] {
    Bench* made = new Bench();
    RenewPlainAccessor(made);
    return made;
  }();
  return bench;
}

// The bytes [offset, offset + length) of `data` copied into 4 KiB pages;
// a non-zero `stamp` is mixed into the first word of every page, so that
// every chunk differs from what any other stamp gives.
ZeroCopyBuffer::Ptr Pages(const std::string& data, int64_t offset,
                          int64_t length, uint64_t stamp) {
  auto buffer = std::make_shared<ZeroCopyBuffer>();
  for (int64_t done = 0; done < length; done += kPage) {
    const int64_t n = std::min(kPage, length - done);
    auto page = std::make_shared<ContiguousBuffer>(n);
    memcpy(page->data(), data.data() + offset + done, n);
    if (stamp != 0 && n >= 8) {
      uint64_t word;
      memcpy(&word, page->data(), 8);
      word ^= stamp;
      memcpy(page->data(), &word, 8);
    }
    buffer->Append(std::move(page));
  }
  return buffer;
}

// Writes the benchmark data to a new file through the pipeline, one
// WriteToFile per host block of `block_size` bytes (which must divide the
// file size), the block at each offset made by `host_block`; returns the
// bytes that went plain.
int64_t PipelineWrite(
    Bench* bench, int64_t block_size,
    const std::function<ZeroCopyBuffer::Ptr(int64_t offset)>& host_block) {
  const std::string name = bench->NextName();
  RemoteBridgeStorage* accessor = bench->env.accessor.get();
  FileHandle::Ptr handle;
  CHECK(accessor->OpenForWrite(name, &handle, false).Ok());
  for (int64_t offset = 0; offset < kFileSize; offset += block_size) {
    int32_t written = 0;
    CHECK(accessor->WriteToFile(handle, host_block(offset), &written).Ok());
  }
  const Error closed = accessor->CloseFile(handle, false);
  CHECK(closed.Ok()) << closed.ToString();
  const auto bridge = std::dynamic_pointer_cast<const BridgeFileHandle>(handle);
  const int64_t plain = bridge->write_state().non_chunked_transferred_bytes();
  bench->Remove(name);
  return plain;
}

// The same in 1 MiB host blocks of 4 KiB pages.
int64_t PipelineWrite(Bench* bench, uint64_t stamp) {
  return PipelineWrite(bench, kHostBlock, [bench, stamp](int64_t offset) {
    return Pages(bench->data, offset, kHostBlock, stamp);
  });
}

// The same bytes as 4 MiB Writes straight through the accessor's
// transport, at most 40 in flight.
void StubWrite(Bench* bench, uint64_t stamp) {
  const std::string name = bench->NextName();
  RemoteBridgeStorage* accessor = bench->env.accessor.get();
  FileHandle::Ptr handle;
  CHECK(accessor->OpenForWrite(name, &handle, false).Ok());
  const auto bridge = std::dynamic_pointer_cast<const BridgeFileHandle>(handle);
  const StubInterface::Ptr& stub =
      RemoteBridgeStorageTestPeer::stub(*accessor);
  constexpr int kInFlight = 40;
  thread::Trigger slots;
  slots.Invoke(kInFlight);
  for (int64_t offset = 0; offset < kFileSize; offset += kWriteBlock) {
    // Built from host blocks as the pipeline receives them.
    auto block = std::make_shared<ZeroCopyBuffer>();
    for (int64_t part = 0; part < kWriteBlock; part += kHostBlock) {
      block->Append(*Pages(bench->data, offset + part, kHostBlock, stamp));
    }
    auto arg = std::make_shared<StubInterface::WriteArg>();
    arg->set_file_handle(bridge->lookup_result->file_handle());
    arg->set_offset(offset);
    slots.Wait(1);
    stub->Write(arg, block,
                [&slots](Error error,
                         std::shared_ptr<StubInterface::WriteResult>) {
                  CHECK(error.Ok()) << error.ToString();
                  slots.Invoke(1);
                });
  }
  slots.Wait(kInFlight);
  CHECK(accessor->CloseFile(handle, false).Ok());
  bench->Remove(name);
}

void SetRate(benchmark::State& state, int64_t plain_bytes) {
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["plain_share"] =
      static_cast<double>(plain_bytes) / (state.iterations() * kFileSize);
}

void BM_WriteFilePlain(benchmark::State& state) {
  Bench* bench = GetBench();
  RenewPlainAccessor(bench);
  int64_t plain = 0;
  for (auto _ : state) plain += PipelineWrite(bench, 0);
  SetRate(state, plain);
}

void BM_WriteFilePlain_Baseline(benchmark::State& state) {
  Bench* bench = GetBench();
  for (auto _ : state) StubWrite(bench, 0);
  SetRate(state, 0);
}

void BM_WriteFileDedupDuplicate(benchmark::State& state) {
  Bench* bench = GetBench();
  gflags::FlagSaver saver;
  FLAGS_sbt_max_inflight_chunking_requests = state.range(0);
  {
    // The service holds every chunk of the data before the timing starts.
    gflags::FlagSaver all_dedup;
    FLAGS_sbt_max_inflight_chunking_requests = FLAGS_sbt_max_pending_writes;
    RenewAccessor(bench);
    CHECK_EQ(PipelineWrite(bench, 0), 0);
  }
  RenewAccessor(bench);
  int64_t plain = 0;
  for (auto _ : state) plain += PipelineWrite(bench, 0);
  SetRate(state, plain);
}

void BM_WriteFileDedupDuplicate_Baseline(benchmark::State& state) {
  Bench* bench = GetBench();
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kFileSize; offset += kChunk) {
      const int64_t n = std::min(kChunk, kFileSize - offset);
      benchmark::DoNotOptimize(
          Sha1::ComputeChecksum(bench->data.data() + offset, n));
    }
  }
  SetRate(state, 0);
}

// A stamp never used before: every chunk is new to the service.
uint64_t FreshStamp() {
  static uint64_t stamp = 0x9e3779b97f4a7c15ULL;
  stamp += 0x9e3779b97f4a7c15ULL;
  return stamp;
}

void BM_WriteFileDedupUnique(benchmark::State& state) {
  Bench* bench = GetBench();
  gflags::FlagSaver saver;
  FLAGS_sbt_max_inflight_chunking_requests = state.range(0);
  RenewAccessor(bench);
  int64_t plain = 0;
  for (auto _ : state) plain += PipelineWrite(bench, FreshStamp());
  SetRate(state, plain);
}

void BM_WriteFileDedupUnique_Baseline(benchmark::State& state) {
  Bench* bench = GetBench();
  RenewPlainAccessor(bench);
  int64_t plain = 0;
  for (auto _ : state) plain += PipelineWrite(bench, FreshStamp());
  SetRate(state, plain);
}

// Memory kept for reuse between copies, as a session keeps it.
constexpr int64_t kIdleCopyBytes = int64_t{64} << 20;

void BM_WriteHostBlocks(benchmark::State& state) {
  Bench* bench = GetBench();
  RenewPlainAccessor(bench);
  const int64_t block_size = state.range(0);
  BlockCopier copier(block_size, kIdleCopyBytes);
  int64_t plain = 0;
  for (auto _ : state) {
    plain += PipelineWrite(bench, block_size, [bench, &copier](int64_t offset) {
      return copier.Copy(bench->data.data() + offset);
    });
    copier.ReleasePackBlock();
  }
  SetRate(state, plain);
}

void BM_WriteHostBlocks_Baseline(benchmark::State& state) {
  Bench* bench = GetBench();
  RenewPlainAccessor(bench);
  const int64_t block_size = state.range(0);
  BufferPool pool(block_size, static_cast<int32_t>(std::max<int64_t>(
                                  1, kIdleCopyBytes / block_size)));
  int64_t plain = 0;
  for (auto _ : state) {
    plain += PipelineWrite(
        bench, block_size, [bench, &pool, block_size](int64_t offset) {
          ContiguousBuffer::Ptr block = pool.Get();
          memcpy(block->data(), bench->data.data() + offset, block_size);
          auto copy = std::make_shared<ZeroCopyBuffer>();
          copy->Append(std::move(block));
          return copy;
        });
  }
  SetRate(state, plain);
}

BENCHMARK(BM_WriteFilePlain)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFilePlain_Baseline)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
// The argument is --sbt_max_inflight_chunking_requests: the default 25,
// and 40 (the slot count: no block ever goes plain). The baselines take it
// along unused, so that each pair shares its arguments.
BENCHMARK(BM_WriteFileDedupDuplicate)
    ->Arg(25)->Arg(40)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileDedupDuplicate_Baseline)
    ->Arg(25)->Arg(40)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileDedupUnique)
    ->Arg(25)->Arg(40)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFileDedupUnique_Baseline)
    ->Arg(25)->Arg(40)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
// The argument is the host's block size: small blocks that are packed
// (512 bytes, 4 KiB) and large ones that keep blocks of their own (64 KiB,
// the smallest, 1 MiB and 4 MiB).
BENCHMARK(BM_WriteHostBlocks)
    ->Arg(512)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteHostBlocks_Baseline)
    ->Arg(512)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)
    ->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
