/*
 * Keeps an IPv4 address both as its network-order 32 bits and as text: setting the value rebuilds
 * the text with inet_ntop, and parsing text with inet_aton keeps the text exactly as given.
 * IsLoopbackAddress and the netmask comparison convert to host order before they test any bits.
 */
#include "open_util/net/ip4_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "glog/logging.h"

namespace talvenor {
namespace net {

Ip4Address::Ip4Address(uint32_t ip4_addr_int) { Reset(ip4_addr_int); }

Ip4Address::Ip4Address(std::string ip4_addr_str) {
  // Reset takes its argument by value; keep ours for the fatal message.
  CHECK(Reset(ip4_addr_str)) << "Invalid IPv4 address: " << ip4_addr_str;
}

Ip4Address::Ip4Address(const char* ip4_addr_str)
    : Ip4Address(std::string(CHECK_NOTNULL(ip4_addr_str))) {}

void Ip4Address::Reset(uint32_t ip4_addr_int) {
  ip4_addr_int_ = ip4_addr_int;
  // inet_ntop rather than inet_ntoa: same text, no shared static buffer.
  char buf[INET_ADDRSTRLEN];
  const char* ptr = inet_ntop(AF_INET, &ip4_addr_int_, buf, sizeof(buf));
  PCHECK(ptr == buf);
  ip4_addr_str_ = buf;
}

bool Ip4Address::Reset(std::string ip4_addr_str) {
  in_addr addr;
  // The members are assigned only after a successful parse, so a failed parse leaves the address
  // unchanged.
  if (inet_aton(ip4_addr_str.c_str(), &addr) == 0) return false;
  ip4_addr_int_ = addr.s_addr;
  ip4_addr_str_ = std::move(ip4_addr_str);
  return true;
}

void Ip4Address::Reset(Ip4Address other) {
  ip4_addr_int_ = other.ip4_addr_int_;
  ip4_addr_str_ = std::move(other.ip4_addr_str_);
}

bool Ip4Address::IsLoopbackAddress() const {
  return (ntohl(ip4_addr_int_) >> 24) == 127;
}

bool Ip4Address::IsEqual(const Ip4Address& other,
                         const Ip4Address& netmask) const {
  return ((ntohl(other.ip4_addr_int_) ^ ntohl(ip4_addr_int_)) &
          ntohl(netmask.ip4_addr_int_)) == 0;
}

bool Ip4Address::IsEqual(const std::string& other,
                         const std::string& netmask) const {
  return IsEqual(Ip4Address(other), Ip4Address(netmask));
}

}  // namespace net
}  // namespace talvenor
