/*
 * Routes each Accumulate call: the largest multiple of kSSEBlockSize goes through Adler32SSE when
 * both processor flags are reported, the rest through zlib, and the iovec forms feed each range in
 * order through the same path.
 */
#include "open_util/base/adler32.h"

#include <zlib.h>

#include "glog/logging.h"
#include "open_util/base/machine_info.h"

namespace talvenor {

void Adler32::Reset() { checksum_ = adler32(0, nullptr, 0); }

void Adler32::Accumulate(const void* data, int64_t len) {
  CHECK_GE(len, 0);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t rest = len;
  if (MachineInfo::HasCPUFlag(MachineInfo::SSE2) &&
      MachineInfo::HasCPUFlag(MachineInfo::SSSE3)) {
    // For 300 bytes: whole = 300 - 44 = 256 go to the vector routine, and the remaining 44 go to
    // zlib.
    const uint64_t whole = rest - rest % kSSEBlockSize;
    if (whole > 0) {
      checksum_ = Adler32SSE(checksum_, bytes, whole);
      bytes += whole;
      rest -= whole;
    }
  }
  // zlib's size_t form, so no length is cut to 32 bits.
  if (rest > 0) checksum_ = adler32_z(checksum_, bytes, rest);
}

void Adler32::Accumulate(const iovec* iov, int64_t iovcnt) {
  for (int64_t i = 0; i < iovcnt; ++i) {
    Accumulate(iov[i].iov_base, iov[i].iov_len);
  }
}

void Adler32::Accumulate(const std::vector<iovec>& iov_vec) {
  Accumulate(iov_vec.data(), iov_vec.size());
}

}  // namespace talvenor
