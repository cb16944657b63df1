/*
 * Holds an IPv6 address as its 16 network-order bytes in a uint128 together with text. IPv4 values
 * and IPv4 text become ::ffff:a.b.c.d mapped addresses. IPv6 text is parsed with inet_pton and
 * kept exactly as given, while every other Reset rebuilds the text with inet_ntop. The predicates
 * and IsEqual byte-reverse the stored value so it can be compared as a number whose top bits are
 * the address's first bits.
 */
#include "open_util/net/ip6_address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"

namespace talvenor {
namespace net {

namespace {

// The memcpy calls between uint128 and in6_addr depend on both types having this size.
static_assert(sizeof(uint128) == sizeof(in6_addr), "in6_addr must be 16 bytes");

std::string Ip6Text(const uint128& ip6_addr_int) {
  char buf[INET6_ADDRSTRLEN];
  const char* ptr = inet_ntop(AF_INET6, &ip6_addr_int, buf, sizeof(buf));
  PCHECK(ptr == buf);
  return buf;
}

}  // namespace

Ip6Address::Ip6Address(uint128 ip6_addr_int) { Reset(ip6_addr_int); }

Ip6Address::Ip6Address(const in6_addr& ip6_addr) { Reset(ip6_addr); }

Ip6Address::Ip6Address(uint32_t ip4_addr_int) { Reset(ip4_addr_int); }

Ip6Address::Ip6Address(const Ip4Address& ip4_addr) { Reset(ip4_addr); }

Ip6Address::Ip6Address(std::string ip_addr_str) {
  // Reset's ERROR line has already named the text.
  CHECK(Reset(std::move(ip_addr_str)));
}

Ip6Address::Ip6Address(const char* ip_addr_str) {
  CHECK(Reset(ip_addr_str)) << "Invalid IPv6 address: " << ip_addr_str;
}

void Ip6Address::Reset(uint128 ip6_addr_int) {
  ip6_addr_int_ = ip6_addr_int;
  ip6_addr_str_ = Ip6Text(ip6_addr_int_);
}

void Ip6Address::Reset(const in6_addr& ip6_addr) {
  uint128 value;
  memcpy(&value, &ip6_addr, sizeof(value));
  Reset(value);
}

void Ip6Address::Reset(uint32_t ip4_addr_int) {
  // Numerically ::ffff:a.b.c.d is 0xffff followed by the 32 address bits.
  const uint128 value = (uint128{0xffff} << 32) | ntohl(ip4_addr_int);
  Reset(MaybeReverseByteOrder(value));
}

void Ip6Address::Reset(const Ip4Address& ip4_addr) {
  Reset(ip4_addr.ip4_addr_int());
}

bool Ip6Address::Reset(std::string ip_addr_str) {
  if (ip_addr_str.find(':') == std::string::npos) {
    in_addr ip4_addr;
    if (inet_aton(ip_addr_str.c_str(), &ip4_addr) == 0) {
      FORK_SAFE_LOG(ERROR) << "Invalid ip_addr_str: " << ip_addr_str;
      return false;
    }
    Reset(static_cast<uint32_t>(ip4_addr.s_addr));
    return true;
  }
  in6_addr ip6_addr;
  if (inet_pton(AF_INET6, ip_addr_str.c_str(), &ip6_addr) != 1) {
    FORK_SAFE_LOG(ERROR) << "Invalid ip_addr_str: " << ip_addr_str;
    return false;
  }
  memcpy(&ip6_addr_int_, &ip6_addr, sizeof(ip6_addr_int_));
  // The caller's spelling is kept; only the value is canonical.
  ip6_addr_str_ = std::move(ip_addr_str);
  return true;
}

bool Ip6Address::Reset(const char* ip_addr_str) {
  return Reset(std::string(CHECK_NOTNULL(ip_addr_str)));
}

void Ip6Address::Reset(Ip6Address other) {
  ip6_addr_int_ = other.ip6_addr_int_;
  ip6_addr_str_ = std::move(other.ip6_addr_str_);
}

bool Ip6Address::IsLoopbackAddress() const {
  return MaybeReverseByteOrder(ip6_addr_int_) == 1;
}

bool Ip6Address::IsLinkLocalAddress() const {
  // The leading ten bits are 1111111010.
  return (MaybeReverseByteOrder(ip6_addr_int_) >> 118) == 0x3fa;
}

bool Ip6Address::IsV4MappedAddress() const {
  return (MaybeReverseByteOrder(ip6_addr_int_) >> 32) == 0xffff;
}

bool Ip6Address::IsV4CompatibleAddress() const {
  const uint128 value = MaybeReverseByteOrder(ip6_addr_int_);
  // The last four bytes 0.0.0.0 and 0.0.0.1 are :: and ::1.
  return (value >> 32) == 0 && value > 1;
}

bool Ip6Address::IsV6Address() const {
  return !IsV4MappedAddress() && !IsV4CompatibleAddress();
}

bool Ip6Address::IsEqual(const Ip6Address& other, int subnet_bits) const {
  // This early return also keeps the mask below from shifting by 128, which is undefined.
  if (subnet_bits == 0) return true;
  if (subnet_bits < 0 || subnet_bits > 128) {
    // A shift by such a width is undefined; no subnet has it, so nothing
    // is inside it.
    FORK_SAFE_LOG(ERROR) << "Invalid subnet_bits: " << subnet_bits;
    return false;
  }
  // Setting 64 bits keeps the top 64 bits of the mask; setting 128 shifts by 0 and compares every
  // bit.
  const uint128 mask = ~uint128{0} << (128 - subnet_bits);
  const uint128 diff = MaybeReverseByteOrder(ip6_addr_int_) ^
                       MaybeReverseByteOrder(other.ip6_addr_int_);
  return (diff & mask) == 0;
}

bool Ip6Address::IsEqual(const std::string& other, int subnet_bits) const {
  if (subnet_bits == 0) return true;
  // Parsing happens only after the zero check, so with 0 bits unparsable text is never read;
  // otherwise the constructor makes it fatal.
  return IsEqual(Ip6Address(other), subnet_bits);
}

std::string Ip6Address::Ip4AddrStr() const {
  CHECK(IsV4MappedAddress() || IsV4CompatibleAddress());
  const uint32_t host_order =
      static_cast<uint32_t>(MaybeReverseByteOrder(ip6_addr_int_));
  return Ip4Address(htonl(host_order)).ip4_addr_str();
}

std::string Ip6Address::IpAddrStr(bool use_square_brackets) const {
  // Mapped and compatible addresses come back as dotted IPv4 text without brackets, even when
  // brackets were asked for.
  if (IsV4MappedAddress() || IsV4CompatibleAddress()) return Ip4AddrStr();
  if (!use_square_brackets) return ip6_addr_str_;
  return "[" + ip6_addr_str_ + "]";
}

uint128 Ip6Address::MaybeReverseByteOrder(uint128 value) {
  // Two 64-bit swaps with the halves exchanged: __builtin_bswap128 is GCC's
  // alone, and the fuzzing build compiles with clang.
  const uint64_t low = static_cast<uint64_t>(value);
  const uint64_t high = static_cast<uint64_t>(value >> 64);
  // Every call reverses all 16 bytes; on a little-endian host this turns the stored network-order
  // bytes into the address's numeric value, and back again.
  return (static_cast<uint128>(__builtin_bswap64(low)) << 64) |
         __builtin_bswap64(high);
}

}  // namespace net
}  // namespace talvenor
