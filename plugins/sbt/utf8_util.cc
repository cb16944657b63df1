#include "plugins/sbt/utf8_util.h"

#include <algorithm>
#include <cstdint>

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kReplacementSize = sizeof(kReplacement) - 1;

// Length of the sequence at text[pos]: the number of bytes of a well-formed
// character, or, as a negative number, the bytes of the maximal ill-formed
// part to replace (at least one). The ranges are those of the well-formed
// byte sequences of Unicode: the second byte's range depends on the lead
// byte, which excludes overlong forms, surrogates and code points above
// U+10FFFF.
int SequenceLength(std::string_view text, size_t pos) {
  const uint8_t lead = static_cast<uint8_t>(text[pos]);
  if (lead < 0x80) return 1;
  int length;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;  // a continuation byte, C0, C1 or F5 to FF
  }
  int taken = 1;
  while (taken < length && pos + taken < text.size()) {
    const uint8_t next = static_cast<uint8_t>(text[pos + taken]);
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return taken == length ? length : -taken;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const int length = SequenceLength(text, pos);
    if (length < 0) return false;
    pos += length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes && IsValidUtf8(text)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t pos = 0;
  while (pos < text.size()) {
    const int length = SequenceLength(text, pos);
    const std::string_view piece =
        length > 0 ? text.substr(pos, length)
                   : std::string_view(kReplacement, kReplacementSize);
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    pos += length > 0 ? length : -length;
  }
  return out;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
