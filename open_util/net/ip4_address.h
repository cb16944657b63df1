// Ip4Address: a 32-bit IPv4 address together with its text. A plain value:
// copyable, no shared state. The text stays in step with the value through
// every constructor and Reset.

#ifndef OPEN_UTIL_NET_IP4_ADDRESS_H_
#define OPEN_UTIL_NET_IP4_ADDRESS_H_

#include <cstdint>
#include <string>

namespace talvenor {
namespace net {

class Ip4Address {
 public:
  // The address `ip4_addr_int` in network byte order (as in_addr.s_addr);
  // the text is its dotted form (0 gives "0.0.0.0").
  explicit Ip4Address(uint32_t ip4_addr_int);

  // Parses the text as Reset(std::string) does. Unparsable text is a fatal
  // error ("Invalid IPv4 address: " + text). `ip4_addr_str` must not be null.
  explicit Ip4Address(std::string ip4_addr_str);
  explicit Ip4Address(const char* ip4_addr_str);

  // Same as the constructor from a 32-bit value.
  void Reset(uint32_t ip4_addr_int);

  // Parses dotted IPv4 text with inet_aton rules, so short forms such as
  // "10.1" (10.0.0.1) and numeric parts in hex or octal are accepted. On
  // success the text is kept exactly as given and the result is true; on
  // failure nothing changes, nothing is logged, and the result is false.
  bool Reset(std::string ip4_addr_str);

  // Copies `other`'s value and takes over its text.
  void Reset(Ip4Address other);

  // True when the first byte of the address is 127.
  bool IsLoopbackAddress() const;

  // True when this address and `other` agree in every bit set in `netmask`.
  bool IsEqual(const Ip4Address& other, const Ip4Address& netmask) const;

  // The same after building both from text; unparsable text is fatal.
  bool IsEqual(const std::string& other, const std::string& netmask) const;

  uint32_t ip4_addr_int() const { return ip4_addr_int_; }
  const std::string& ip4_addr_str() const { return ip4_addr_str_; }

 private:
  // Network byte order.
  uint32_t ip4_addr_int_ = 0;
  std::string ip4_addr_str_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_IP4_ADDRESS_H_
