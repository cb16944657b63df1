/*
 * Implements the static parts of Sha1 and its one-stream hasher over OpenSSL. CreatePtr maps a
 * stream count to that hasher or to a multi-buffer build, using the processor's flags.
 * NumIdealStreams suggests a count that CreatePtr accepts on the same processor. ComputeChecksum
 * is a one-shot digest through CreatePtr(1). ToAscii and ToRaw convert a 20-byte digest to 40
 * hexadecimal characters and back.
 */
#include "open_util/base/sha1.h"

#include <cstring>

#include "glog/logging.h"
#include "open_util/base/machine_info.h"
#include "open_util/base/openssl_api_wrapper.h"
#include "open_util/base/sha1_multi_buf_avx.h"
#include "open_util/base/sha1_multi_buf_avx2.h"
#include "open_util/base/sha1_multi_buf_sse2.h"

namespace talvenor {

namespace {

// One stream, hashed by OpenSSL's SHA-1.
class Sha1SingleBuf : public Sha1 {
 public:
  // Resetting here starts the context before the first Accumulate; a failing init ends the
  // process.
  Sha1SingleBuf() : openssl_wrapper_(OpenSSLApiWrapper::Singleton()) {
    Sha1SingleBuf::Reset();
  }

  void Accumulate(const std::vector<std::vector<iovec>>& input) override {
    // Exactly one iovec list; its ranges are hashed in order, and an empty list adds nothing.
    CHECK_EQ(input.size(), 1ULL);
    for (const iovec& iov : input[0]) Update(iov.iov_base, iov.iov_len);
  }

  void Accumulate(const void* const* input_streams,
                  const int64_t* input_streams_len) override {
    CHECK_GE(input_streams_len[0], 0);
    Update(input_streams[0], input_streams_len[0]);
  }

  void Reset() override { CHECK(openssl_wrapper_->SHA1_Init(&sha_ctx_)); }

  void FetchChecksum(void* ptr) override {
    CHECK(openssl_wrapper_->SHA1_Final(static_cast<unsigned char*>(ptr),
                                       &sha_ctx_));
    // Restarting after the final lets the same object hash the next input without an explicit
    // Reset.
    Reset();
  }

  std::vector<std::string> FetchChecksum() override {
    std::string digest(kSizeOfSha1Digest, '\0');
    FetchChecksum(&digest[0]);
    return {std::move(digest)};
  }

 private:
  void Update(const void* data, size_t len) {
    CHECK(openssl_wrapper_->SHA1_Update(&sha_ctx_, data, len));
  }

  SHA_CTX sha_ctx_;
  OpenSSLApiWrapper* const openssl_wrapper_;
};

Sha1::Ptr NewSha1SingleBuf() { return std::make_shared<Sha1SingleBuf>(); }

}  // namespace

// Any count other than 1, 4 or 8, such as 2 or 16, yields null, as does 8 without AVX2, so callers
// must check the result.
Sha1::Ptr Sha1::CreatePtr(uint32_t num_buffers) {
  switch (num_buffers) {
    case 1:
      return NewSha1SingleBuf();
    case 4:
      // The SSE2 build itself falls back to serial hashing on processors
      // that lack the instructions its lockstep code needs.
      return MachineInfo::HasCPUFlag(MachineInfo::AVX)
                 ? sha1_multi_buf_avx::NewSha1MultiBufAVX(num_buffers)
                 : sha1_multi_buf_sse2::NewSha1MultiBufSSE2(num_buffers);
    case 8:
      return MachineInfo::HasCPUFlag(MachineInfo::AVX2)
                 ? sha1_multi_buf_avx2::NewSha1MultiBufAVX2(num_buffers)
                 : nullptr;
    default:
      return nullptr;
  }
}

// The first matching test wins: with AVX2, 5 available streams give 8; with only AVX, 2 give 4;
// with only SSSE3, 2 give 1 and 3 give 4.
int32_t Sha1::NumIdealStreams(int32_t num_available_streams) {
  if (MachineInfo::HasCPUFlag(MachineInfo::AVX2) && num_available_streams > 4) {
    return 8;
  }
  if (MachineInfo::HasCPUFlag(MachineInfo::AVX) && num_available_streams > 1) {
    return 4;
  }
  if (MachineInfo::HasCPUFlag(MachineInfo::SSSE3) &&
      num_available_streams > 2) {
    return 4;
  }
  return 1;
}

std::string Sha1::ComputeChecksum(const void* data, int64_t nn) {
  // A fresh single-stream hasher is built for every call; a negative nn ends the process in
  // Accumulate's check.
  Ptr sha1 = CreatePtr(1);
  sha1->Accumulate(&data, &nn);
  return sha1->FetchChecksum()[0];
}

std::string Sha1::ComputeChecksum(const std::string& data) {
  return ComputeChecksum(data.data(), data.size());
}

std::string Sha1::ToAscii(const void* ptr) {
  const unsigned char* raw = static_cast<const unsigned char*>(ptr);
  std::string ascii(2 * kSizeOfSha1Digest, '\0');
  for (int i = 0; i < kSizeOfSha1Digest; ++i) {
    // High nibble first, so byte 0xa7 becomes "a7".
    ascii[2 * i] = ConvertToHex(raw[i] >> 4);
    ascii[2 * i + 1] = ConvertToHex(raw[i] & 0xf);
  }
  return ascii;
}

bool Sha1::ToRaw(const char* ascii_str, void* ptr) {
  if (!ascii_str) return false;
  unsigned char raw[kSizeOfSha1Digest];
  for (int i = 0; i < kSizeOfSha1Digest; ++i) {
    // Each digit is checked before the next is read, so a short text stops
    // at its terminator.
    const int high = ConvertFromHex(ascii_str[2 * i]);
    if (high < 0) return false;
    const int low = ConvertFromHex(ascii_str[2 * i + 1]);
    if (low < 0) return false;
    // For example "3F" gives 3 * 16 + 15 = 63.
    raw[i] = static_cast<unsigned char>(high * 16 + low);
  }
  // The digits are decoded into a local array and copied only after all 40 pass, so a failed call
  // leaves ptr unchanged.
  memcpy(ptr, raw, sizeof(raw));
  return true;
}

bool Sha1::ToRaw(const std::string& ascii_str, void* ptr) {
  // The size is checked first, so a short string fails without its characters being read.
  if (ascii_str.size() < 2 * kSizeOfSha1Digest) return false;
  return ToRaw(ascii_str.c_str(), ptr);
}

std::string Sha1::ToRaw(const std::string& ascii_str) {
  std::string raw(kSizeOfSha1Digest, '\0');
  // On failure the string is emptied, so an empty result signals invalid text.
  if (!ToRaw(ascii_str, &raw[0])) raw.clear();
  return raw;
}

char Sha1::ConvertToHex(int val) {
  // Only 0 to 15 are meaningful: 9 gives '9', and 11 gives 'a' + 1 = 'b'.
  return static_cast<char>(val < 10 ? '0' + val : 'a' + val - 10);
}

int Sha1::ConvertFromHex(char hex_char) {
  // Both cases are accepted; any other character, the terminator included, gives -1.
  if (hex_char >= 'a' && hex_char <= 'f') return hex_char - 'a' + 10;
  if (hex_char >= 'A' && hex_char <= 'F') return hex_char - 'A' + 10;
  if (hex_char >= '0' && hex_char <= '9') return hex_char - '0';
  return -1;
}

}  // namespace talvenor
