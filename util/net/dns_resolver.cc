/*
 * Turns a host name or address string into one Ip6Address through getaddrinfo, taking only the
 * first answer and returning null when resolution fails. The one-argument overload takes the
 * address-family choice from --ipv6_enabled.
 */
#include "util/net/dns_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"

DEFINE_bool(ipv6_enabled, false, "Flag to enable IPv6.");

namespace talvenor {
namespace net {

std::shared_ptr<Ip6Address> DnsResolver::MaybeResolve(
    const std::string& hostname_or_ipaddr) {
  return MaybeResolve(hostname_or_ipaddr, FLAGS_ipv6_enabled);
}

std::shared_ptr<Ip6Address> DnsResolver::MaybeResolve(
    const std::string& hostname_or_ipaddr, bool ipv6_enabled) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // AF_UNSPEC lets both IPv4 and IPv6 answers come back; otherwise only IPv4 answers are
  // requested.
  hints.ai_family = ipv6_enabled ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;

  addrinfo* result = nullptr;
  const int error =
      getaddrinfo(hostname_or_ipaddr.c_str(), nullptr, &hints, &result);
  // A failed lookup is logged with the resolver's error text and gives null, not an exception.
  if (error != 0) {
    FORK_SAFE_LOG(WARNING) << "getaddrinfo for " << hostname_or_ipaddr
                           << " failed with error: " << gai_strerror(error);
    return nullptr;
  }
  // The result list is freed by this guard when the function returns.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> result_list(result,
                                                                 &freeaddrinfo);

  // Only the first result counts: the system has already ordered them by
  // preference.
  CHECK(result->ai_family == AF_INET || (result->ai_family == AF_INET6))
      << "Unsupported address family";
  std::shared_ptr<Ip6Address> addr;
  if (result->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    // s_addr is passed in the network byte order that sockaddr_in holds it in.
    addr = std::make_shared<Ip6Address>(
        static_cast<uint32_t>(sin->sin_addr.s_addr));
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
    addr = std::make_shared<Ip6Address>(sin6->sin6_addr);
  }
  VLOG(1) << "Got ip address of " << hostname_or_ipaddr << " "
          << addr->ip6_addr_str();
  return addr;
}

}  // namespace net
}  // namespace talvenor
