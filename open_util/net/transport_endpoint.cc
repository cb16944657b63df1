/*
 * Converts between endpoint values and kernel socket addresses, formats endpoints for logs, and
 * closes sockets. GetSocketTcpEndpoint reads a socket's local or peer address into a TcpEndpoint,
 * and MakeSocketAddress goes the other way, building a sockaddr from an Ip6Address and a port.
 * Endpoint equality compares the 128-bit address value and the port.
 */
#include "open_util/net/transport_endpoint.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"

namespace talvenor {
namespace net {

std::string TransportEndpoint::ToString() const {
  return ip6_addr_.IpAddrStr(true /* use_square_brackets */) + ":" +
         std::to_string(port_);
}

bool TransportEndpoint::operator==(const TransportEndpoint& other) const {
  // Comparing the integer form makes "FE80:0::1" and "fe80::1" equal.
  return ip6_addr_.ip6_addr_int() == other.ip6_addr_.ip6_addr_int() &&
         port_ == other.port_;
}

bool GetSocketTcpEndpoint(int sock, bool peer, TcpEndpoint* endpoint) {
  // sockaddr_storage fits either family; len starts at its full size and the kernel lowers it to
  // the size it fills.
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  sockaddr* sa = reinterpret_cast<sockaddr*>(&addr);
  // On failure errno stays set and *endpoint is left untouched.
  if ((peer ? getpeername(sock, sa, &len) : getsockname(sock, sa, &len)) !=
      0) {
    return false;
  }
  if (addr.ss_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&addr);
    *endpoint = TcpEndpoint(Ip6Address(sin->sin_addr.s_addr),
                            ntohs(sin->sin_port));
  } else if (addr.ss_family == AF_INET6) {
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    *endpoint =
        TcpEndpoint(Ip6Address(sin6->sin6_addr), ntohs(sin6->sin6_port));
  } else {
    *endpoint = TcpEndpoint();
  }
  // Any other family, such as a Unix socket, still returns true with a default endpoint ([::]:0).
  return true;
}

socklen_t MakeSocketAddress(const Ip6Address& ip, uint16_t port,
                            uint32_t flowinfo, uint32_t scope_id,
                            sockaddr_storage* addr) {
  // Zeroing clears sin_zero and any other fields that are not set below.
  memset(addr, 0, sizeof(*addr));
  const uint128 value = ip.ip6_addr_int();
  if (ip.IsV4MappedAddress()) {
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // The IPv4 address is the last 4 of the 16 bytes (in6_addr layout).
    memcpy(&sin->sin_addr, reinterpret_cast<const uint8_t*>(&value) + 12, 4);
    // The family's own length is returned, not sizeof(sockaddr_storage), so the caller passes an
    // exact length to bind or connect.
    return sizeof(*sin);
  }
  sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  memcpy(&sin6->sin6_addr, &value, sizeof(sin6->sin6_addr));
  // flowinfo and scope_id are stored as given, with no byte-order change.
  sin6->sin6_flowinfo = flowinfo;
  sin6->sin6_scope_id = scope_id;
  return sizeof(*sin6);
}

void CloseSocketOnce(int sock) {
  if (close(sock) != 0) {
    FORK_SAFE_LOG(ERROR) << "Closing socket " << sock
                         << " failed: " << strerror(errno);
  }
}

}  // namespace net
}  // namespace talvenor
