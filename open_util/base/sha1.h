// Sha1: SHA-1 digests of one or several independent streams at once. Feed
// data with any number of Accumulate calls (either form, mixed), then take
// the digests with FetchChecksum, which also restarts every stream so the
// object can be fed again; Reset discards what was fed since the last fetch.
// A digest is 20 raw bytes; ToAscii and ToRaw convert to and from 40
// hexadecimal characters. An object is used by one thread at a time; the
// static functions may run on any thread.

#ifndef OPEN_UTIL_BASE_SHA1_H_
#define OPEN_UTIL_BASE_SHA1_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvenor {

class Sha1 {
 public:
  using Ptr = std::shared_ptr<Sha1>;

  // SHA-1 block size in bytes.
  static constexpr int kSizeOfSha1Block = 64;
  // Digest size in bytes.
  static constexpr int kSizeOfSha1Digest = 20;

  Sha1() = default;
  virtual ~Sha1() = default;

  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // Feeds stream i with the memory ranges of input[i], in order. `input`
  // must hold one list per stream (the process ends otherwise).
  virtual void Accumulate(const std::vector<std::vector<iovec>>& input) = 0;

  // Feeds stream i with input_streams_len[i] (>= 0) bytes at
  // input_streams[i]; both arrays have one entry per stream.
  virtual void Accumulate(const void* const* input_streams,
                          const int64_t* input_streams_len) = 0;

  // Restarts every stream with no data hashed.
  virtual void Reset() = 0;

  // Finishes every stream, writes the digests one after the other (stream 0
  // first, 20 bytes each) to `ptr`, then restarts every stream.
  virtual void FetchChecksum(void* ptr) = 0;

  // The same, as one 20-byte string per stream in stream order.
  virtual std::vector<std::string> FetchChecksum() = 0;

  // A hasher of `num_buffers` streams, chosen by the processor's features:
  // 1 is OpenSSL's SHA-1; 4 is the AVX build with AVX, else the SSE2 build
  // (which hashes serially without SSSE3); 8 is the AVX2 build and needs
  // AVX2. Returns null for any other count or 8 without AVX2. A multi-stream
  // hasher compresses its streams side by side only while every stream of a
  // call has whole blocks left; it is fastest when each call gives every
  // stream the same amount.
  static Ptr CreatePtr(uint32_t num_buffers);

  // How many streams one hasher should take when the caller could hash
  // `num_available_streams` together: 8, 4 or 1.
  static int32_t NumIdealStreams(int32_t num_available_streams);

  // The 20-byte raw digest of `nn` (>= 0) bytes at `data`.
  static std::string ComputeChecksum(const void* data, int64_t nn);
  static std::string ComputeChecksum(const std::string& data);

  // The 40 lower-case hexadecimal characters of the 20 raw bytes at `ptr`.
  static std::string ToAscii(const void* ptr);

  // Decodes 40 hexadecimal characters (either case) into 20 raw bytes at
  // `ptr`. Returns false, leaving `ptr` untouched, when one of the first 40
  // characters is not a hexadecimal digit; a NUL-terminated text shorter
  // than 40 fails at its terminator and is not read past it.
  static bool ToRaw(const char* ascii_str, void* ptr);
  // The same from the string's first 40 characters; false when shorter.
  static bool ToRaw(const std::string& ascii_str, void* ptr);
  // The 20 raw bytes, or an empty string when the text is not valid.
  static std::string ToRaw(const std::string& ascii_str);

 private:
  // '0'-'9' or 'a'-'f' for a value of 0 to 15.
  static char ConvertToHex(int val);
  // The value of a hexadecimal digit, or -1 for any other character.
  static int ConvertFromHex(char hex_char);
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SHA1_H_
