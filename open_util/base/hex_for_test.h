// Test helper: bytes written as hexadecimal text, as protocol captures and
// test vectors give them. Header-only; used by tests, never by the
// libraries.

#ifndef OPEN_UTIL_BASE_HEX_FOR_TEST_H_
#define OPEN_UTIL_BASE_HEX_FOR_TEST_H_

#include <string>

namespace talvenor {

// The bytes that `hex` (two digits a byte, no separators) writes; an odd
// last digit is ignored.
inline std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_HEX_FOR_TEST_H_
