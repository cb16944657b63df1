#include <rpc/xdr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "open_util/base/zero_copy_buffer.h"
#include "open_util/base/zero_copy_buffer_test.pb.h"

namespace talvenor {
namespace {

// Copying `range(0)` bytes into a new buffer: one Append of the whole run,
// which fills pages of zero_copy_buffer_page_size bytes.
void BM_ZeroCopyBufferAppendBytes(benchmark::State& state) {
  const int64_t len = state.range(0);
  const std::string src(len, 'x');
  for (auto _ : state) {
    ZeroCopyBuffer zb;
    zb.Append(src.data(), len);
    benchmark::DoNotOptimize(zb.size());
  }
  state.SetBytesProcessed(state.iterations() * len);
}

// The same bytes copied into one block allocated beforehand.
void BM_ZeroCopyBufferAppendBytes_Baseline(benchmark::State& state) {
  const int64_t len = state.range(0);
  const std::string src(len, 'x');
  std::unique_ptr<char[]> block(new char[len]);
  for (auto _ : state) {
    memcpy(block.get(), src.data(), len);
    benchmark::DoNotOptimize(block.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * len);
}

BENCHMARK(BM_ZeroCopyBufferAppendBytes)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20);
BENCHMARK(BM_ZeroCopyBufferAppendBytes_Baseline)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20);

// Appending a whole block of `range(0)` bytes and cloning a range of it:
// both share the block, so the time does not depend on its size.
void BM_ZeroCopyBufferClone(benchmark::State& state) {
  const int64_t len = state.range(0);
  std::unique_ptr<char[]> memory(new char[len]);
  memset(memory.get(), 'x', len);
  for (auto _ : state) {
    auto cbuf = std::make_shared<ContiguousBuffer>();
    cbuf->Reset(memory.get(), len, [](void*) {});
    ZeroCopyBuffer zb;
    zb.Append(std::move(cbuf));
    ZeroCopyBuffer::Ptr clone = zb.MakeClone(1, len - 2);
    benchmark::DoNotOptimize(clone->size());
  }
}

BENCHMARK(BM_ZeroCopyBufferClone)->Arg(4 << 10)->Arg(4 << 20);

// Encoding an opaque of `range(0)` bytes (one block) into a new buffer: the
// payload's block is appended by reference, so the time does not grow with
// the payload.
void BM_XdrOpaqueEncode(benchmark::State& state) {
  ZeroCopyBuffer payload;
  payload.Append(std::string(state.range(0), 'x'));
  for (auto _ : state) {
    ZeroCopyBuffer wire;
    std::shared_ptr<XDR> xdr = wire.MakeSerializerXDR();
    CHECK(ZeroCopyBuffer::XDRZeroCopyBuffer(xdr.get(), &payload));
    benchmark::DoNotOptimize(wire.size());
  }
}

// The same opaque through the library's memory stream, which copies it.
void BM_XdrOpaqueEncode_Baseline(benchmark::State& state) {
  const u_int len = state.range(0);
  std::string payload(len, 'x');
  std::unique_ptr<char[]> mem(new char[len + 8]);
  for (auto _ : state) {
    XDR xdrs;
    xdrmem_create(&xdrs, mem.get(), len + 8, XDR_ENCODE);
    char* data = &payload[0];
    u_int data_len = len;
    CHECK(xdr_bytes(&xdrs, &data, &data_len, len));
    xdr_destroy(&xdrs);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_XdrOpaqueEncode)->Arg(4 << 10)->Arg(16 << 20);
BENCHMARK(BM_XdrOpaqueEncode_Baseline)->Arg(4 << 10)->Arg(16 << 20);

// An unlinked file on tmpfs (/dev/shm), or in TMPDIR where there is none.
int OpenScratchFile() {
  std::string path = "/dev/shm/zero_copy_buffer_benchmark_XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) {
    const char* tmpdir = getenv("TMPDIR");
    path = std::string(tmpdir ? tmpdir : "/tmp") +
           "/zero_copy_buffer_benchmark_XXXXXX";
    fd = mkstemp(&path[0]);
  }
  CHECK_GE(fd, 0);
  unlink(path.c_str());
  return fd;
}

constexpr int64_t kWriteBuckets = 1024;
constexpr int64_t kWriteBucketSize = 4096;

// 4 MiB held in 1024 blocks of 4 KiB, written at offset 0 with one gathered
// system call.
void BM_WriteToDescriptor(benchmark::State& state) {
  ZeroCopyBuffer zb;
  for (int64_t i = 0; i < kWriteBuckets; ++i) {
    zb.Append(std::string(kWriteBucketSize, 'x'));
  }
  const int fd = OpenScratchFile();
  for (auto _ : state) {
    CHECK(zb.WriteToDescriptor(fd, 0).first);
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * zb.size());
}

// The same 4 MiB from one contiguous block with one pwrite.
void BM_WriteToDescriptor_Baseline(benchmark::State& state) {
  const std::string data(kWriteBuckets * kWriteBucketSize, 'x');
  const int fd = OpenScratchFile();
  for (auto _ : state) {
    CHECK_EQ(pwrite(fd, data.data(), data.size(), 0),
             static_cast<ssize_t>(data.size()));
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * data.size());
}

BENCHMARK(BM_WriteToDescriptor);
BENCHMARK(BM_WriteToDescriptor_Baseline);

// A message with a 1 MiB bytes field, serialized.
std::string SerializedMessage() {
  test::ZeroCopyBufferTestMessage msg;
  msg.set_id(7);
  msg.set_name("benchmark");
  msg.set_payload(std::string(1 << 20, 'x'));
  return msg.SerializeAsString();
}

// Parsed from a buffer of 4 KiB pages.
void BM_ProtoParseFromBuffer(benchmark::State& state) {
  const std::string bytes = SerializedMessage();
  ZeroCopyBuffer zb;
  zb.Append(bytes.data(), bytes.size());
  test::ZeroCopyBufferTestMessage msg;
  for (auto _ : state) {
    CHECK(msg.ParseFromZeroCopyStream(zb.MakeProtoParser().get()));
    benchmark::DoNotOptimize(msg.payload().data());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Parsed from the same bytes in one contiguous block.
void BM_ProtoParseFromBuffer_Baseline(benchmark::State& state) {
  const std::string bytes = SerializedMessage();
  test::ZeroCopyBufferTestMessage msg;
  for (auto _ : state) {
    CHECK(msg.ParseFromArray(bytes.data(), bytes.size()));
    benchmark::DoNotOptimize(msg.payload().data());
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

BENCHMARK(BM_ProtoParseFromBuffer);
BENCHMARK(BM_ProtoParseFromBuffer_Baseline);

}  // namespace
}  // namespace talvenor
