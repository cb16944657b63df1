// Fuzz target: a peer's bytes through the record-marking receive side of
// SunRpcConnection, over a socketpair. The input's first byte sets how many
// bytes the peer writes at a time (1 to 256), so headers and fragments are
// split across reads; the rest is the byte stream, after which the peer
// closes. The messages handed out must be exactly those a plain reading of
// the stream finds before the first header that makes a message larger than
// the limit (then kProtocolError), else the connection ends with
// kTerminatedByPeer.

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "open_util/base/zero_copy_buffer.h"
#include "open_util/net/sunrpc_connection.h"
#include "open_util/net/transport_endpoint.h"

namespace {

using talvenor::ZeroCopyBuffer;
using talvenor::net::SunRpcConnection;
using talvenor::net::TcpConnectionHandle;
using talvenor::net::TcpEndpoint;
using Reason = SunRpcConnection::TerminateReason;

constexpr int32_t kMaxMessageSize = 64 << 10;

// The complete messages of `stream` in order, up to its end or to the first
// header that makes its message larger than kMaxMessageSize (*too_large).
std::vector<std::string> SplitMessages(const std::string& stream,
                                       bool* too_large) {
  std::vector<std::string> messages;
  std::string partial;
  size_t pos = 0;
  *too_large = false;
  while (stream.size() - pos >= 4) {
    uint32_t header;
    memcpy(&header, stream.data() + pos, 4);
    header = ntohl(header);
    const int64_t length = header & 0x7fffffff;
    if (static_cast<int64_t>(partial.size()) + length > kMaxMessageSize) {
      *too_large = true;
      break;
    }
    pos += 4;
    if (stream.size() - pos < static_cast<size_t>(length)) break;
    partial.append(stream, pos, length);
    pos += length;
    if (header & 0x80000000u) {
      messages.push_back(std::move(partial));
      partial.clear();
    }
  }
  return messages;
}

int Readable(int sock) {
  int available = 0;
  if (ioctl(sock, FIONREAD, &available) != 0) __builtin_trap();
  return available;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  FLAGS_sunrpc_max_message_size = kMaxMessageSize;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = static_cast<size_t>(data[0]) + 1;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
    __builtin_trap();
  }
  const int peer = fds[1];
  SunRpcConnection conn(fds[0], std::make_shared<TcpConnectionHandle>(
                                    1, TcpEndpoint(), TcpEndpoint()));
  std::vector<std::string> received;
  const auto receive = [&conn, &received] {
    for (const ZeroCopyBuffer::Ptr& message :
         conn.mutable_read_state()->HandleEpollIn()) {
      std::string bytes(message->size(), '\0');
      if (!bytes.empty()) message->CopyToBuffer(&bytes[0]);
      received.push_back(std::move(bytes));
    }
  };
  for (size_t sent = 0;
       sent < stream.size() && conn.terminate_reason() == Reason::kLive;) {
    const size_t count = std::min(step, stream.size() - sent);
    const ssize_t written = write(peer, stream.data() + sent, count);
    if (written > 0) sent += static_cast<size_t>(written);
    while (Readable(fds[0]) > 0 && conn.terminate_reason() == Reason::kLive) {
      receive();
    }
  }
  close(peer);
  if (conn.terminate_reason() == Reason::kLive) receive();

  bool too_large = false;
  const std::vector<std::string> expected = SplitMessages(stream, &too_large);
  if (received != expected) __builtin_trap();
  const Reason::Type reason =
      too_large ? Reason::kProtocolError : Reason::kTerminatedByPeer;
  if (conn.terminate_reason() != reason) __builtin_trap();
  return 0;
}
