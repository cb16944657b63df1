#include "open_util/net/transport_endpoint.h"

namespace talvenor {
namespace net {

std::string TransportEndpoint::ToString() const {
  return ip6_addr_.IpAddrStr(true /* use_square_brackets */) + ":" +
         std::to_string(port_);
}

bool TransportEndpoint::operator==(const TransportEndpoint& other) const {
  return ip6_addr_.ip6_addr_int() == other.ip6_addr_.ip6_addr_int() &&
         port_ == other.port_;
}

}  // namespace net
}  // namespace talvenor
