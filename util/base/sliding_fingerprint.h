// SlidingFingerprint: a rolling CRC-32C over the last 64 bytes slid in, used
// to find content-defined cut points. After each byte the fingerprint equals
// the plain CRC-32C (reflected Castagnoli polynomial, no inversion before or
// after) of the window's bytes, oldest first; before 64 bytes have entered,
// of the bytes slid in so far. Because it depends only on the window, the
// positions it marks move with the data when bytes are inserted or removed
// elsewhere.
//
// The hardware CRC instruction (SSE4.2) is used when the processor has it
// (asked of MachineInfo at each call, so MachineInfo::ScopedCPUFlagOverride
// forces the table-driven software path in tests); both paths give the same
// values. An object is used by one thread at a time.

#ifndef UTIL_BASE_SLIDING_FINGERPRINT_H_
#define UTIL_BASE_SLIDING_FINGERPRINT_H_

#include <array>
#include <cstdint>

namespace talvenor {

class SlidingFingerprint {
 public:
  // Bytes in the window.
  static constexpr int kWindowSize = 64;

  // An empty window (all zero bytes, which contribute nothing) and a
  // fingerprint of 0. The process-wide tables are built before the first
  // object exists.
  SlidingFingerprint();

  SlidingFingerprint(const SlidingFingerprint&) = delete;
  SlidingFingerprint& operator=(const SlidingFingerprint&) = delete;

  // Slides one byte in; the oldest byte leaves the window.
  void Slide(uint8_t data);

  uint32_t fingerprint() const { return fingerprint_; }
  static int WindowSize() { return kWindowSize; }

  // Slides in the bytes of offsets [data_offset, data_end_offset), in order;
  // `data_ptr` points at the byte of `data_offset` (offsets are the caller's,
  // e.g. positions in a larger buffer). Returns the first offset i >=
  // `task_offset` whose fingerprint, right after byte i has been slid in,
  // satisfies (fingerprint & (mod_num - 1)) == 17, and stops there: bytes
  // after it are not slid in. Returns -1 when no byte of the span qualifies
  // (all of it has then been slid in). Bytes before `task_offset` enter the
  // window but are never reported. The state carries over between calls,
  // so a scan may be fed piece by piece with the same results. An empty span
  // returns -1 and changes nothing. `mod_num` is normally a power of two;
  // from 1 to 16 nothing ever matches.
  int64_t GetNextMarker(const uint8_t* data_ptr, int64_t data_end_offset,
                        int64_t data_offset, int64_t task_offset,
                        int64_t mod_num);

  // Lanes that ScanLanes slides side by side.
  static constexpr int kLanes = 4;

  // Slides `n` (> 0) bytes into each of kLanes fingerprints held outside
  // any object: lane l slides in in[l][0, n) while out[l][0, n) leave its
  // window (out[l][j] is the byte kWindowSize positions before in[l][j], or
  // 0 for a position before the window's first byte). Lanes may read the
  // same bytes. Returns the first j after which some lane's value v has
  // (v & (mod_num - 1)) == 17, every lane's value being the one right after
  // its byte j; -1 after all n bytes. The caller tells which lanes matched.
  // Gives a lane exactly the values GetNextMarker would, several times
  // faster per byte when the lanes are busy.
  static int64_t ScanLanes(const uint8_t* const in[kLanes],
                           const uint8_t* const out[kLanes],
                           uint32_t fingerprints[kLanes], int64_t n,
                           int64_t mod_num);

  // Builds the process-wide tables; runs once per process, whoever calls
  // it first (the constructor does).
  static void Initialize();

 private:
  // The two implementations of GetNextMarker, same contract; the span is
  // not empty.
  int64_t GetNextMarkerSSE(const uint8_t* data_ptr, int64_t data_end_offset,
                           int64_t data_offset, int64_t task_offset,
                           int64_t mod_num);
  static int64_t ScanLanesSSE(const uint8_t* const in[kLanes],
                              const uint8_t* const out[kLanes],
                              uint32_t fingerprints[kLanes], int64_t n,
                              int64_t mod_num);
  int64_t GetNextMarkerBoost(const uint8_t* data_ptr, int64_t data_end_offset,
                             int64_t data_offset, int64_t task_offset,
                             int64_t mod_num);

  // The last kWindowSize bytes slid in, as a ring.
  std::array<uint8_t, kWindowSize> window_{};
  // Ring position of the oldest byte, the next one to leave.
  int window_index_ = 0;
  // CRC-32C of the window's content.
  uint32_t fingerprint_ = 0;
};

}  // namespace talvenor

#endif  // UTIL_BASE_SLIDING_FINGERPRINT_H_
