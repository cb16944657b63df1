/*
 * Keeps a rolling CRC-32C over a 64-byte ring and chooses, on every call, between the SSE4.2
 * instruction and a table-driven step. Both paths need the three process-wide tables, which
 * BuildTables fills once through std::call_once; the constructor and ScanLanes trigger it. The
 * object owns the ring, its oldest-byte index and the fingerprint; Slide updates them one byte at
 * a time, and GetNextMarker hands all three to the shared ScanForMarker template.
 */
#include "util/base/sliding_fingerprint.h"

#include <mutex>

#include "boost/crc.hpp"
#include "open_util/base/machine_info.h"
#include "util/base/sliding_fingerprint_scan_inl.h"

namespace talvenor {

namespace sliding_fingerprint_internal {

uint32_t crc32c_table[256];
uint32_t leaving_byte_table[256];
uint32_t shifted_leaving_byte_table[256];

// Defined in sliding_fingerprint_sse42.cc, built for SSE4.2.
uint32_t HardwareStep(uint32_t value, uint8_t byte);

}  // namespace sliding_fingerprint_internal

namespace {

namespace internal = sliding_fingerprint_internal;

std::once_flag initialize_once;

void BuildTables() {
  // Width 32, polynomial 0x1EDC6F41, initial and final value 0, reflected
  // input and output: over one byte from 0 this is exactly the table entry.
  using Crc32c = boost::crc_optimal<32, 0x1EDC6F41, 0, 0, true, true>;
  for (int b = 0; b < 256; ++b) {
    Crc32c crc;
    crc.process_byte(static_cast<unsigned char>(b));
    internal::crc32c_table[b] = crc.checksum();
  }
  for (int b = 0; b < 256; ++b) {
    uint32_t value = internal::SoftwareStep(0, static_cast<uint8_t>(b));
    // Sixty-four zero steps move byte b to where it sits when it leaves: after its own step, 63
    // newer bytes and the incoming byte follow it.
    for (int i = 0; i < SlidingFingerprint::kWindowSize; ++i) {
      value = internal::SoftwareStep(value, 0);
    }
    internal::leaving_byte_table[b] = value;
  }
  // The step is linear in the value (step(0, 0) is 0), so step(17, 0) ^ 17 is the constant that
  // lets ScanLanesForMarker track value ^ 17 instead of the value.
  const uint32_t match_shift = internal::SoftwareStep(17, 0) ^ 17;
  for (int b = 0; b < 256; ++b) {
    internal::shifted_leaving_byte_table[b] =
        internal::leaving_byte_table[b] ^ match_shift;
  }
}

// Asked on every call, not cached, so a ScopedCPUFlagOverride in tests takes effect right away.
bool UseHardwareCrc() { return MachineInfo::HasCPUFlag(MachineInfo::SSE42); }

}  // namespace

static_assert(SlidingFingerprint::kWindowSize == internal::kWindowSize,
              "one window size");

void SlidingFingerprint::Initialize() {
  std::call_once(initialize_once, BuildTables);
}

SlidingFingerprint::SlidingFingerprint() { Initialize(); }

void SlidingFingerprint::Slide(uint8_t data) {
  const uint8_t out = window_[window_index_];
  window_[window_index_] = data;
  // The mask wraps the index because kWindowSize is a power of two.
  window_index_ = (window_index_ + 1) & (kWindowSize - 1);
  const uint32_t stepped = UseHardwareCrc()
                               ? internal::HardwareStep(fingerprint_, data)
                               : internal::SoftwareStep(fingerprint_, data);
  // The CRC has an initial value of 0, so each byte's share is xored in independently, and xoring
  // the leaving byte's table entry removes its share.
  fingerprint_ = stepped ^ internal::leaving_byte_table[out];
}

int64_t SlidingFingerprint::GetNextMarker(const uint8_t* data_ptr,
                                          int64_t data_end_offset,
                                          int64_t data_offset,
                                          int64_t task_offset,
                                          int64_t mod_num) {
  // Returning here leaves the state untouched and spares the private paths an empty span.
  if (data_offset >= data_end_offset) return -1;
  if (UseHardwareCrc()) {
    return GetNextMarkerSSE(data_ptr, data_end_offset, data_offset,
                            task_offset, mod_num);
  }
  return GetNextMarkerBoost(data_ptr, data_end_offset, data_offset,
                            task_offset, mod_num);
}

int64_t SlidingFingerprint::ScanLanes(const uint8_t* const in[kLanes],
                                      const uint8_t* const out[kLanes],
                                      uint32_t fingerprints[kLanes], int64_t n,
                                      int64_t mod_num) {
  // Static, so it may run before any object exists and must build the tables itself.
  Initialize();
  if (UseHardwareCrc()) {
    return ScanLanesSSE(in, out, fingerprints, n, mod_num);
  }
  return internal::ScanLanesForMarker<kLanes>(
      internal::SoftwareStepFn(), in, out, fingerprints, n,
      static_cast<uint64_t>(mod_num - 1));
}

int64_t SlidingFingerprint::GetNextMarkerBoost(const uint8_t* data_ptr,
                                               int64_t data_end_offset,
                                               int64_t data_offset,
                                               int64_t task_offset,
                                               int64_t mod_num) {
  // Offsets become span-relative: a task_offset below data_offset gives a negative report_from,
  // which makes every byte reportable.
  const int64_t found = internal::ScanForMarker(
      internal::SoftwareStepFn(), &window_, &window_index_, &fingerprint_,
      data_ptr, data_end_offset - data_offset, task_offset - data_offset,
      static_cast<uint64_t>(mod_num - 1));
  return found < 0 ? -1 : data_offset + found;
}

}  // namespace talvenor
