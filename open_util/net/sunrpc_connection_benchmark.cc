// Record marking over a local socket pair: a 4 MiB message framed, written,
// read and reassembled by two connections, against plain write/read of the
// same bytes between the same kind of sockets.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "open_util/net/sunrpc_connection.h"

namespace talvenor {
namespace net {
namespace {

// Both ends are non-blocking, so the connections' reads and writes return at once with EAGAIN
// instead of stalling the loop; a failing socketpair aborts the benchmark.
void MakeSocketPair(int fds[2]) {
  CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
}

// Waits until one of the two sockets is ready for its direction.
void WaitForEither(int writer, bool want_write, int reader) {
  // The writer gets an empty event mask while nothing is queued, so poll does not wake on a socket
  // that is always writable and the loop does not spin.
  pollfd pfds[2] = {{writer, static_cast<int16_t>(want_write ? POLLOUT : 0), 0},
                    {reader, POLLIN, 0}};
  // Ten seconds with neither side ready means the transfer is stuck, and the check aborts instead
  // of hanging.
  CHECK_GT(poll(pfds, 2, 10000), 0);
}

void BM_RecordMarkingRoundTrip(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto message = std::make_shared<ZeroCopyBuffer>();
  message->Append(std::string(size, 'r'));
  int fds[2];
  MakeSocketPair(fds);
  auto make_handle = [] {
    return std::make_shared<TcpConnectionHandle>(1, TcpEndpoint(),
                                                 TcpEndpoint());
  };
  SunRpcConnection sender(fds[0], make_handle());
  SunRpcConnection receiver(fds[1], make_handle());
  for (auto _ : state) {
    sender.mutable_write_state()->Queue(message);
    std::vector<ZeroCopyBuffer::Ptr> received;
    // The 4 MiB message is far larger than the socket buffer, so the writer can only finish once
    // the reader drains it; each pass writes what the socket takes, then reads what has come.
    for (;;) {
      if (sender.write_state().writing()) {
        sender.mutable_write_state()->HandleEpollOut();
      }
      received = receiver.mutable_read_state()->HandleEpollIn();
      if (!received.empty()) break;
      WaitForEither(fds[0], sender.write_state().writing(), fds[1]);
    }
    CHECK_EQ(received.size(), 1u);
    CHECK_EQ(received[0]->size(), size);
    benchmark::DoNotOptimize(received[0].get());
  }
  CHECK_EQ(sender.terminate_reason(),
           SunRpcConnection::TerminateReason::kLive);
  // Both connections must leave kLive before they go out of scope, because their destructor is
  // fatal otherwise.
  sender.set_terminate_reason(SunRpcConnection::TerminateReason::kShuttingDown);
  receiver.set_terminate_reason(
      SunRpcConnection::TerminateReason::kShuttingDown);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_RecordMarkingRoundTrip)->Arg(4 << 20);

void BM_RecordMarkingRoundTrip_Baseline(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string message(size, 'r');
  std::string received(size, '\0');
  int fds[2];
  MakeSocketPair(fds);
  for (auto _ : state) {
    int64_t written = 0;
    int64_t read_bytes = 0;
    // The same interleaving with plain write and read into a preallocated string, with no header,
    // no reassembly and no shared buffers.
    while (read_bytes < size) {
      if (written < size) {
        const ssize_t n =
            write(fds[0], message.data() + written, size - written);
        if (n > 0) written += n;
      }
      const ssize_t n = read(fds[1], &received[read_bytes], size - read_bytes);
      if (n > 0) {
        read_bytes += n;
      } else if (read_bytes < size) {
        WaitForEither(fds[0], written < size, fds[1]);
      }
    }
    benchmark::DoNotOptimize(received.data());
  }
  // The descriptors are closed by hand here; in the record-marking benchmark the connections'
  // destructors close them.
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_RecordMarkingRoundTrip_Baseline)->Arg(4 << 20);

}  // namespace
}  // namespace net
}  // namespace talvenor
