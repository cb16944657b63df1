// Internal to sliding_fingerprint: the marker scan shared by the hardware
// and the software CRC step, and the process-wide tables. The hardware
// instantiation lives in a file of its own built for SSE4.2, so that no
// other code of the library is compiled for that instruction set.

#ifndef UTIL_BASE_SLIDING_FINGERPRINT_SCAN_INL_H_
#define UTIL_BASE_SLIDING_FINGERPRINT_SCAN_INL_H_

#include <array>
#include <cstdint>
#include <cstring>

namespace talvenor {
namespace sliding_fingerprint_internal {

constexpr int kWindowSize = 64;

// The CRC-32C table of the reflected Castagnoli polynomial, built with
// boost's crc_optimal: entry b is the step applied to (0, b).
extern uint32_t crc32c_table[256];

// Entry b: what a byte b slid in kWindowSize steps earlier still contributes
// to the value: the step applied to (0, b), then kWindowSize steps with a
// zero byte. Removing the leaving byte is one xor with its entry.
extern uint32_t leaving_byte_table[256];

// The software one-byte step: value' = (value >> 8) ^ T[(value ^ byte) & 0xff].
inline uint32_t SoftwareStep(uint32_t value, uint8_t byte) {
  return (value >> 8) ^ crc32c_table[(value ^ byte) & 0xff];
}
struct SoftwareStepFn {
  uint32_t operator()(uint32_t value, uint8_t byte) const {
    return SoftwareStep(value, byte);
  }
};

// Slides data[0, n) (n > 0) into the window state and returns the index of
// the first byte j >= report_from after which (fingerprint & mask) == 17,
// with the state left right after that byte; -1 with all bytes slid in.
//
// The first kWindowSize bytes take the leaving byte from the ring; after
// that the leaving byte is data[j - kWindowSize], so the steady loop does
// one CRC step, one table lookup and the test per byte, and the ring is
// written once at the end instead of every byte.
template <typename Step>
inline int64_t ScanForMarker(Step step, std::array<uint8_t, kWindowSize>* ring,
                             int* ring_index, uint32_t* fingerprint,
                             const uint8_t* data, int64_t n,
                             int64_t report_from, uint64_t mask) {
  uint8_t* const window = ring->data();
  uint32_t fp = *fingerprint;
  int idx = *ring_index;
  int64_t j = 0;
  int64_t result = -1;
  // No std::min: the SSE4.2 file must not emit a shared inline function.
  const int64_t head = n < kWindowSize ? n : kWindowSize;
  for (; j < head; ++j) {
    const uint8_t in = data[j];
    const uint8_t out = window[idx];
    window[idx] = in;
    idx = (idx + 1) & (kWindowSize - 1);
    fp = step(fp, in) ^ leaving_byte_table[out];
    if (__builtin_expect((fp & mask) == 17, 0) && j >= report_from) {
      *ring_index = idx;
      *fingerprint = fp;
      return j;
    }
  }
  if (j == n) {
    *ring_index = idx;
    *fingerprint = fp;
    return -1;
  }
  // Here the ring holds data[0, kWindowSize), oldest at idx.
  int64_t consumed = n;
  for (; j < n; ++j) {
    fp = step(fp, data[j]) ^ leaving_byte_table[data[j - kWindowSize]];
    if (__builtin_expect((fp & mask) == 17, 0) && j >= report_from) {
      consumed = j + 1;
      result = j;
      break;
    }
  }
  // The window now holds data[consumed - kWindowSize, consumed).
  memcpy(window, data + consumed - kWindowSize, kWindowSize);
  *ring_index = 0;
  *fingerprint = fp;
  return result;
}

// leaving_byte_table[b] ^ kMatchShift, where kMatchShift = step(17, 0) ^ 17.
// A step is affine, so g = value ^ 17 follows g' = step(g, in) ^ this[out],
// and a value matches (value & mask) == 17 exactly when (g & mask) == 0:
// one test instead of a mask and a compare per byte.
extern uint32_t shifted_leaving_byte_table[256];

// Slides n (> 0) bytes into each of kLanes independent fingerprints side by
// side: lane l takes in[l][j] while out[l][j] leaves its window. Returns the
// first j after which some lane's (fingerprint & mask) == 17, with every
// lane's value right after byte j; -1 with all n bytes slid in. One lane's
// step waits for its previous one, so the lanes' steps overlap in the
// processor instead of queueing behind each other.
template <int kLanes, typename Step>
inline int64_t ScanLanesForMarker(Step step, const uint8_t* const* in,
                                  const uint8_t* const* out,
                                  uint32_t* fingerprints, int64_t n,
                                  uint64_t mask) {
  uint32_t g[kLanes];
  const uint8_t* ip[kLanes];
  const uint8_t* op[kLanes];
  // The pointers stand at the end and j counts up to 0, so that the loop
  // needs no register for n.
  for (int l = 0; l < kLanes; ++l) {
    g[l] = fingerprints[l] ^ 17;
    ip[l] = in[l] + n;
    op[l] = out[l] + n;
  }
  // The value has 32 bits, so only the mask's low 32 count; a mask that
  // lacks some bit of 17 never matches.
  const uint32_t mask32 = static_cast<uint32_t>(mask);
  const bool never = (17u & ~mask32) != 0;
  int64_t j = -n;
  for (; j < 0; ++j) {
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) {
      g[l] = step(g[l], ip[l][j]) ^ shifted_leaving_byte_table[op[l][j]];
    }
    // One test and branch per lane, each almost never taken.
    bool hit = false;
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) {
      if (__builtin_expect((g[l] & mask32) == 0, 0)) {
        hit = true;
        break;
      }
    }
    if (__builtin_expect(hit, 0) && !never) break;
  }
  for (int l = 0; l < kLanes; ++l) fingerprints[l] = g[l] ^ 17;
  return j < 0 ? n + j : -1;
}

}  // namespace sliding_fingerprint_internal
}  // namespace talvenor

#endif  // UTIL_BASE_SLIDING_FINGERPRINT_SCAN_INL_H_
