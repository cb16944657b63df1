// The identity of one RPC connection: its two endpoints and an id. The
// SunRPC client and server create a TcpConnectionHandle per connection and
// hand it, read-only, to every call completed on that connection, so that
// callers can tell which connection served them and whether it still
// exists.

#ifndef OPEN_UTIL_NET_TRANSPORT_ENDPOINT_H_
#define OPEN_UTIL_NET_TRANSPORT_ENDPOINT_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "open_util/net/ip6_address.h"

namespace talvenor {
namespace net {

// An address and a port (host order). A plain value.
class TransportEndpoint {
 public:
  TransportEndpoint() = default;
  TransportEndpoint(Ip6Address ip6_addr, uint16_t port)
      : ip6_addr_(std::move(ip6_addr)), port_(port) {}

  const Ip6Address& ip6_addr() const { return ip6_addr_; }
  void set_ip6_addr(Ip6Address ip6_addr) { ip6_addr_ = std::move(ip6_addr); }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }

  // "address:port", an IPv6 address in brackets ("[fe80::1]:80"), IPv4 in
  // dotted form ("10.0.0.1:80"). For logs.
  std::string ToString() const;

  // Same address value and port (the spelling of the text does not count).
  bool operator==(const TransportEndpoint& other) const;
  bool operator!=(const TransportEndpoint& other) const {
    return !(*this == other);
  }

 private:
  Ip6Address ip6_addr_;
  uint16_t port_ = 0;
};

// An endpoint of a TCP connection.
class TcpEndpoint : public TransportEndpoint {
 public:
  TcpEndpoint() = default;
  TcpEndpoint(Ip6Address ip6_addr, uint16_t port)
      : TransportEndpoint(std::move(ip6_addr), port) {}
};

// The local (`peer` false) or remote (`peer` true) endpoint of the socket
// `sock`, an IPv4 peer in its v4-mapped form. False (errno set) when the
// system call fails.
bool GetSocketTcpEndpoint(int sock, bool peer, TcpEndpoint* endpoint);

// The socket address of `ip`:`port` in *addr, and its length: AF_INET for
// an IPv4-mapped address (so IPv4 works whatever the host's IPv6
// settings), AF_INET6 with `flowinfo` and `scope_id` otherwise.
socklen_t MakeSocketAddress(const Ip6Address& ip, uint16_t port,
                            uint32_t flowinfo, uint32_t scope_id,
                            sockaddr_storage* addr);

// Closes `sock` once (Linux releases the descriptor even when close fails,
// so it is never retried); a failure is logged at ERROR.
void CloseSocketOnce(int sock);

// One TCP connection's identity. Created live by whoever makes the
// connection; the connection marks it not live when it closes its socket.
// Holders (completions of calls on other threads) may outlive the
// connection and read is_live at any time, from any thread.
class TcpConnectionHandle {
 public:
  typedef std::shared_ptr<TcpConnectionHandle> Ptr;
  typedef std::shared_ptr<const TcpConnectionHandle> PtrConst;

  TcpConnectionHandle(int64_t connection_id, TcpEndpoint local_tcp_endpoint,
                      TcpEndpoint remote_tcp_endpoint)
      : connection_id_(connection_id),
        local_tcp_endpoint_(std::move(local_tcp_endpoint)),
        remote_tcp_endpoint_(std::move(remote_tcp_endpoint)) {}

  TcpConnectionHandle(const TcpConnectionHandle&) = delete;
  TcpConnectionHandle& operator=(const TcpConnectionHandle&) = delete;

  int64_t connection_id() const { return connection_id_; }
  const TcpEndpoint& local_tcp_endpoint() const { return local_tcp_endpoint_; }
  const TcpEndpoint& remote_tcp_endpoint() const {
    return remote_tcp_endpoint_;
  }

  // True from creation until the connection's socket is closed.
  bool is_live() const { return is_live_.load(std::memory_order_acquire); }
  void set_is_live(bool is_live) {
    is_live_.store(is_live, std::memory_order_release);
  }

 private:
  const int64_t connection_id_;
  const TcpEndpoint local_tcp_endpoint_;
  const TcpEndpoint remote_tcp_endpoint_;
  // Cleared by the thread that destroys the connection while completions
  // on other threads read it.
  std::atomic<bool> is_live_{true};
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_TRANSPORT_ENDPOINT_H_
