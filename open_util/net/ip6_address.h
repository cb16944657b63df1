// Ip6Address: the address type passed between the RPC clients, servers and
// storage accessors. Every address, IPv4 included, is held as a 128-bit IPv6
// value, IPv4 in its v4-mapped form (::ffff:a.b.c.d), together with its
// text. A plain value: copyable, no shared state. The text stays in step
// with the value through every constructor and Reset.

#ifndef OPEN_UTIL_NET_IP6_ADDRESS_H_
#define OPEN_UTIL_NET_IP6_ADDRESS_H_

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "open_util/net/ip4_address.h"

namespace talvenor {
namespace net {

// An IPv6 address as 16 bytes in one integer.
using uint128 = unsigned __int128;

class Ip6Address {
 public:
  // The all-zero address "::".
  Ip6Address() : Ip6Address(uint128{0}) {}

  // The 16 bytes of `ip6_addr_int` as they lie in memory, i.e. laid out as
  // in an in6_addr (network order), not the numeric value; see
  // MaybeReverseByteOrder. The text is inet_ntop's ("::" for zero).
  explicit Ip6Address(uint128 ip6_addr_int);
  explicit Ip6Address(const in6_addr& ip6_addr);

  // The v4-mapped form of an IPv4 address given in network byte order;
  // the text is inet_ntop's (10.0.0.1 gives "::ffff:10.0.0.1").
  explicit Ip6Address(uint32_t ip4_addr_int);
  explicit Ip6Address(const Ip4Address& ip4_addr);

  // Parses the text as Reset(std::string) does. Unparsable text is a fatal
  // error. `ip_addr_str` must not be null.
  explicit Ip6Address(std::string ip_addr_str);
  explicit Ip6Address(const char* ip_addr_str);

  // Each has the effect of the constructor with the same argument.
  void Reset(uint128 ip6_addr_int);
  void Reset(const in6_addr& ip6_addr);
  void Reset(uint32_t ip4_addr_int);
  void Reset(const Ip4Address& ip4_addr);

  // Text without ':' is IPv4 text (inet_aton rules, so "10.1" is 10.0.0.1);
  // it becomes the v4-mapped address with inet_ntop's text. Other text is
  // parsed by inet_pton(AF_INET6) and kept exactly as given, not normalised
  // ("FE80:0::1" stays so). Brackets and scope ids are not accepted.
  // Unparsable text logs an ERROR line, leaves the address unchanged and
  // gives false. `ip_addr_str` must not be null.
  bool Reset(std::string ip_addr_str);
  bool Reset(const char* ip_addr_str);

  // Copies `other`'s value and takes over its text.
  void Reset(Ip6Address other);

  // Exactly ::1 (a v4-mapped 127.x address is not).
  bool IsLoopbackAddress() const;

  // In fe80::/10.
  bool IsLinkLocalAddress() const;

  // ::ffff:a.b.c.d.
  bool IsV4MappedAddress() const;

  // ::a.b.c.d, except :: and ::1.
  bool IsV4CompatibleAddress() const;

  // Neither v4-mapped nor v4-compatible.
  bool IsV6Address() const;

  // True when the leading `subnet_bits` bits of both addresses agree;
  // 0 bits always agree and 128 needs the whole address equal. A width
  // outside 0..128 names no subnet: the result is false (and an ERROR line
  // is logged), so a bad width never makes unrelated addresses match.
  bool IsEqual(const Ip6Address& other, int subnet_bits) const;

  // The same against Ip6Address(other). With 0 bits the text is not even
  // parsed; otherwise unparsable text is fatal.
  bool IsEqual(const std::string& other, int subnet_bits) const;

  // Dotted text of the last four bytes. Only for v4-mapped or
  // v4-compatible addresses; on any other it is a fatal error.
  std::string Ip4AddrStr() const;

  // The dotted IPv4 text for v4-mapped and v4-compatible addresses (never
  // bracketed), otherwise the stored text, in "[" "]" when asked (as URLs
  // and gRPC targets need it before a ":port").
  std::string IpAddrStr(bool use_square_brackets) const;

  uint128 ip6_addr_int() const { return ip6_addr_int_; }
  const std::string& ip6_addr_str() const { return ip6_addr_str_; }

  // `value` with its 16 bytes in reverse order: turns the stored bytes into
  // the numeric (big-endian) value on this little-endian host and back.
  static uint128 MaybeReverseByteOrder(uint128 value);

 private:
  // Stored bytes, in in6_addr layout.
  uint128 ip6_addr_int_;
  std::string ip6_addr_str_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_IP6_ADDRESS_H_
