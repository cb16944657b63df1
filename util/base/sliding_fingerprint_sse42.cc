// The hardware CRC-32C path of SlidingFingerprint. This file alone is built
// with -msse4.2; it runs only after MachineInfo reported SSE4.2.

#include <nmmintrin.h>

#include "util/base/sliding_fingerprint.h"
#include "util/base/sliding_fingerprint_scan_inl.h"

namespace talvenor {

namespace sliding_fingerprint_internal {

// Out of line for Slide, whose file is not built for SSE4.2.
uint32_t HardwareStep(uint32_t value, uint8_t byte) {
  return _mm_crc32_u8(value, byte);
}

}  // namespace sliding_fingerprint_internal

namespace {

// A functor lets the scan templates instantiated in this file inline the CRC instruction in their
// loops.
struct InlineHardwareStep {
  uint32_t operator()(uint32_t value, uint8_t byte) const {
    return _mm_crc32_u8(value, byte);
  }
};

}  // namespace

int64_t SlidingFingerprint::GetNextMarkerSSE(const uint8_t* data_ptr,
                                             int64_t data_end_offset,
                                             int64_t data_offset,
                                             int64_t task_offset,
                                             int64_t mod_num) {
  // Same offset conversion and mask as the software path, so both give identical markers.
  const int64_t found = sliding_fingerprint_internal::ScanForMarker(
      InlineHardwareStep(), &window_, &window_index_, &fingerprint_, data_ptr,
      data_end_offset - data_offset, task_offset - data_offset,
      static_cast<uint64_t>(mod_num - 1));
  return found < 0 ? -1 : data_offset + found;
}

int64_t SlidingFingerprint::ScanLanesSSE(const uint8_t* const in[kLanes],
                                         const uint8_t* const out[kLanes],
                                         uint32_t fingerprints[kLanes],
                                         int64_t n, int64_t mod_num) {
  // mod_num - 1 is the mask; a mask missing any bit of 17 never matches.
  return sliding_fingerprint_internal::ScanLanesForMarker<kLanes>(
      InlineHardwareStep(), in, out, fingerprints, n,
      static_cast<uint64_t>(mod_num - 1));
}

}  // namespace talvenor
