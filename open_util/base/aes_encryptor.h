// AES-CBC encryption of gathered memory pieces into one self-describing
// buffer, and back.
//
// An encrypted buffer is laid out as
//   byte 0          header length h (unsigned)
//   bytes 1..h      an EncryptHeader record (aes_encryptor.proto): the
//                   buffer's random 16-byte IV and, unless
//                   --encryptor_store_metadata_for_validation is off, the
//                   buffer's total length as a fixed32
//   bytes 1+h..     AES-CBC ciphertext of the n plain bytes with PKCS#7
//                   padding: 16 * (n / 16 + 1) bytes
// With the default flags the header is 23 bytes, so n plain bytes encrypt
// to 16 * (n / 16) + 40 bytes.
//
// A 16-byte key selects AES-128, a 32-byte key AES-256. The key is never
// written into a buffer and never logged. Buffers written by older builds
// may carry the key in their header; they still decrypt, with that key only.
//
// Encryptors are immutable and may be used from several threads at once.
// They call OpenSSL through the FIPS wrapper (--encryptor_use_fips, the
// default) or the plain one, chosen when the encryptor is created.

#ifndef OPEN_UTIL_BASE_AES_ENCRYPTOR_H_
#define OPEN_UTIL_BASE_AES_ENCRYPTOR_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "open_util/base/zero_copy_buffer.h"

// Kept so that existing settings still parse; it has no effect: the key is
// never stored in encrypted data.
DECLARE_bool(encryptor_store_key_for_debugging);
// Whether the buffers of new encryptors carry their total length in the
// header; read when an encryptor is created. Buffers of both kinds decrypt.
DECLARE_bool(encryptor_store_metadata_for_validation);
// Whether new encryptors use the FIPS OpenSSL wrapper.
DECLARE_bool(encryptor_use_fips);

namespace talvenor {

class AESEncryptorInterface {
 public:
  typedef std::shared_ptr<const AESEncryptorInterface> PtrConst;

  // An encryptor for `key`, which must be 16 or 32 bytes long; any other
  // length is refused: an error is logged and null returned.
  static PtrConst CreatePtr(std::string key);

  virtual ~AESEncryptorInterface() = default;

  // The exact size Encrypt produces for `plain_len` (>= 0) bytes.
  virtual int64_t GetEncryptedBufferSize(int64_t plain_len) const = 0;

  // A new buffer holding the concatenation of `pieces`, encrypted under a
  // fresh random IV, in the layout above. Null, with an error logged, when
  // the result would be too long for its header to record its length
  // (4 GiB or more while the length is stored).
  virtual ZeroCopyBuffer::Ptr Encrypt(
      const std::vector<iovec>& pieces) const = 0;

  // The plain bytes of the one encrypted buffer that is the concatenation of
  // `pieces` (split anywhere, empty pieces allowed). Null, with an error
  // logged, when the input is not such a buffer made with this key: too
  // short, a header that does not parse or whose IV is not 16 bytes, a
  // stored length other than the input's, a stored key other than this one,
  // or ciphertext the cipher rejects. A wrong key is caught by the padding
  // check, so in rare cases it yields wrong bytes instead of null.
  virtual ZeroCopyBuffer::Ptr Decrypt(
      const std::vector<iovec>& pieces) const = 0;

  // `key_size` cryptographically random bytes from OpenSSL. A size other
  // than 16 or 32 is refused: an error is logged and "" returned.
  virtual std::string GenerateCryptoRandomKey(int32_t key_size) const = 0;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_AES_ENCRYPTOR_H_
