// Name resolution into Ip6Address values, IPv4 only unless the process-wide
// `ipv6_enabled` flag is set.

#ifndef UTIL_NET_DNS_RESOLVER_H_
#define UTIL_NET_DNS_RESOLVER_H_

#include <memory>
#include <string>

#include "gflags/gflags.h"
#include "open_util/net/ip6_address.h"

// The process-wide IPv6 switch: name resolution also returns IPv6
// addresses, and callers bracket IPv6 addresses in targets and split
// address lists accordingly. Off by default.
DECLARE_bool(ipv6_enabled);

namespace talvenor {
namespace net {

class DnsResolver {
 public:
  DnsResolver() = delete;

  // Resolves a host name or address text (numeric text resolves to itself)
  // with getaddrinfo for TCP streams, family AF_INET, or AF_UNSPEC when
  // `ipv6_enabled` is set. Returns a new address made from the first result
  // (IPv4 held v4-mapped), or null after a WARNING line when resolution
  // fails; a name with only IPv6 records fails while the flag is off.
  // Keeps nothing between calls; may block as long as the system's resolver
  // takes.
  static std::shared_ptr<Ip6Address> MaybeResolve(
      const std::string& hostname_or_ipaddr);

  // The same with IPv6 results allowed when `ipv6_enabled` is true, for
  // callers that hold the switch as a setting of their own instead of
  // reading the process-wide flag.
  static std::shared_ptr<Ip6Address> MaybeResolve(
      const std::string& hostname_or_ipaddr, bool ipv6_enabled);
};

}  // namespace net
}  // namespace talvenor

#endif  // UTIL_NET_DNS_RESOLVER_H_
