#include "open_util/net/http2_preface.h"

#include <cstdint>

namespace talvenor {
namespace net {

namespace {

constexpr uint8_t kSettingsFrameType = 0x4;
constexpr uint32_t kSettingBytes = 6;
// SETTINGS_MAX_FRAME_SIZE's initial value: no frame of the preface is
// larger.
constexpr uint32_t kInitialMaxFrameSize = 16384;

}  // namespace

bool IsHttp2ServerPrefaceStart(const std::string& first_bytes) {
  if (first_bytes.size() < kHttp2FrameHeaderSize) return false;
  const auto byte = [&first_bytes](size_t at) {
    return static_cast<uint8_t>(first_bytes[at]);
  };
  const uint32_t length =
      (uint32_t{byte(0)} << 16) | (uint32_t{byte(1)} << 8) | byte(2);
  if (length % kSettingBytes != 0 || length > kInitialMaxFrameSize) {
    return false;
  }
  if (byte(3) != kSettingsFrameType || byte(4) != 0) return false;
  // The stream identifier, reserved bit included: 0 for a connection's
  // settings.
  for (size_t at = 5; at < kHttp2FrameHeaderSize; ++at) {
    if (byte(at) != 0) return false;
  }
  return true;
}

}  // namespace net
}  // namespace talvenor
