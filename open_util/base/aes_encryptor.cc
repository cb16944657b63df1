#include "open_util/base/aes_encryptor.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "open_util/base/aes_encryptor.pb.h"
#include "open_util/base/contiguous_buffer.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/openssl_api_wrapper.h"

DEFINE_bool(encryptor_store_key_for_debugging, false,
            "For debugging, store the key as well in the encrypted data.");
DEFINE_bool(encryptor_store_metadata_for_validation, true,
            "For validation, store some metadata in the header.");
DEFINE_bool(encryptor_use_fips, true,
            "If enabled, the FIPS OpenSSL wrapper is used. The OpenSSL library "
            "must be built with fips configuration.");

namespace talvenor {

namespace {

constexpr int kIvSize = 16;

// No valid buffer is shorter: the header-length byte, a header holding at
// least the IV (18 bytes) and one cipher block.
constexpr int64_t kMinEncryptedSize = 32;

// The header length is one byte.
constexpr int64_t kMaxHeaderSize = 255;

// OpenSSL's update calls take int lengths; larger pieces go in slices.
constexpr int64_t kMaxUpdateBytes = int64_t{1} << 30;

// OpenSSL versions up to this number (those before 1.0.1d) do not use the
// processor's AES instructions.
constexpr unsigned long kLastUnacceleratedOpenSSL = 0x1000104EUL;

// True for the key sizes of AES-128 and AES-256; logs an error otherwise.
bool IsValidKeySize(int64_t size) {
  if (size == 16 || size == 32) return true;
  FORK_SAFE_LOG(ERROR) << "Invalid key size " << size
                       << ": AES keys have 16 or 32 bytes.";
  return false;
}

int64_t TotalLength(const std::vector<iovec>& pieces) {
  int64_t total = 0;
  for (const iovec& piece : pieces) total += piece.iov_len;
  return total;
}

// A copy of the first `max_len` bytes of the pieces' concatenation (all of
// it when shorter).
std::string CopyPrefix(const std::vector<iovec>& pieces, int64_t max_len) {
  std::string prefix;
  for (const iovec& piece : pieces) {
    const int64_t want = max_len - static_cast<int64_t>(prefix.size());
    if (want <= 0) break;
    prefix.append(static_cast<const char*>(piece.iov_base),
                  std::min<int64_t>(want, piece.iov_len));
  }
  return prefix;
}

// Compares in time independent of where the strings differ, so that a
// crafted header cannot probe the key byte by byte.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

class AESEncryptorOpenSSL : public AESEncryptorInterface {
 public:
  // `key` must be 16 or 32 bytes long.
  explicit AESEncryptorOpenSSL(std::string key);

  int64_t GetEncryptedBufferSize(int64_t plain_len) const override;
  ZeroCopyBuffer::Ptr Encrypt(const std::vector<iovec>& pieces) const override;
  ZeroCopyBuffer::Ptr Decrypt(const std::vector<iovec>& pieces) const override;
  std::string GenerateCryptoRandomKey(int32_t key_size) const override;

 private:
  // Runs the cipher, encrypting or decrypting under `iv`, over the pieces'
  // bytes after the first `skip` and writes the result to `out`, which has
  // room for the input plus one block. Returns the number of bytes written,
  // or -1 when OpenSSL refuses (for decryption: mostly bad padding, i.e. a
  // wrong key or damaged data); the OpenSSL error queue is then emptied so
  // that the failure does not surface in a later, unrelated OpenSSL call.
  int64_t RunCipher(bool encrypt, const std::string& iv,
                    const std::vector<iovec>& pieces, int64_t skip,
                    char* out) const;

  OpenSSLApiWrapperBase* const openssl_wrapper_;
  const EVP_CIPHER* cipher_ = nullptr;
  const std::string key_;
  // Fixed at creation, so that every header of this encryptor has the same
  // length whatever happens to the flag later.
  const bool store_metadata_;
  int32_t header_size_ = 0;
  int32_t block_size_ = 0;
};

AESEncryptorOpenSSL::AESEncryptorOpenSSL(std::string key)
    : openssl_wrapper_(FLAGS_encryptor_use_fips
                           ? static_cast<OpenSSLApiWrapperBase*>(
                                 FIPSOpenSSLApiWrapper::Singleton())
                           : OpenSSLApiWrapper::Singleton()),
      key_(std::move(key)),
      store_metadata_(FLAGS_encryptor_store_metadata_for_validation) {
  cipher_ = key_.size() == 16 ? openssl_wrapper_->EVP_aes_128_cbc()
                              : openssl_wrapper_->EVP_aes_256_cbc();
  CHECK(cipher_);
  block_size_ = openssl_wrapper_->EVP_CIPHER_block_size(cipher_);
  const int iv_length = openssl_wrapper_->EVP_CIPHER_iv_length(cipher_);
  const int key_length = openssl_wrapper_->EVP_CIPHER_key_length(cipher_);
  CHECK_EQ(block_size_, 16);
  CHECK_EQ(iv_length, kIvSize);
  CHECK_EQ(key_length, static_cast<int>(key_.size()));
  FORK_SAFE_LOG(INFO) << "Using OpenSSL version "
                      << openssl_wrapper_->SSLeay_version()
                      << " Cipher parameters:"
                      << " Block size " << block_size_ << " Key length "
                      << key_length << " iv length " << iv_length;

  if (openssl_wrapper_->SSLeay() <= kLastUnacceleratedOpenSSL) {
    const std::string bangs(59, '!');
    FORK_SAFE_LOG(WARNING)
        << "\n"
        << bangs << "\n"
        << "AES hardware acceleration is not supported. \n"
        << "Performance may suffer (2-3x slower). Use openssl v1.0.1d "
        << "\n"
        << "or newer version to get hardware acceleration support.\n"
        << bangs;
  }
  if (FLAGS_encryptor_store_key_for_debugging) {
    FORK_SAFE_LOG(WARNING)
        << "encryptor_store_key_for_debugging is ignored: keys are "
           "never stored in encrypted data.";
  }

  // Every real header has this length: the IV is always 16 bytes and the
  // stored length is a fixed32.
  EncryptHeader header;
  header.set_iv("1234567890123456");
  if (store_metadata_) header.set_morphed_data_length(16384);
  header_size_ = static_cast<int32_t>(header.ByteSizeLong());
  CHECK_LE(header_size_, kMaxHeaderSize);
}

int64_t AESEncryptorOpenSSL::GetEncryptedBufferSize(int64_t plain_len) const {
  // The length byte, the header and the plain bytes padded up to the next
  // whole block (a full block of padding when they already fill one).
  return block_size_ * (plain_len / block_size_ + 1) + header_size_ + 1;
}

ZeroCopyBuffer::Ptr AESEncryptorOpenSSL::Encrypt(
    const std::vector<iovec>& pieces) const {
  const int64_t size = GetEncryptedBufferSize(TotalLength(pieces));
  if (store_metadata_ && size > std::numeric_limits<uint32_t>::max()) {
    FORK_SAFE_LOG(ERROR) << "Cannot encrypt into " << size
                         << " bytes: the header records at most 4 GiB - 1.";
    return nullptr;
  }
  const std::string iv = GenerateCryptoRandomKey(kIvSize);
  CHECK_EQ(iv.size(), 16ULL);

  EncryptHeader header;
  header.set_iv(iv);
  if (store_metadata_) {
    header.set_morphed_data_length(static_cast<uint32_t>(size));
  }
  CHECK_EQ(header.ByteSizeLong(), static_cast<size_t>(header_size_));

  auto block = std::make_shared<ContiguousBuffer>(size);
  char* const out = block->data_str();
  out[0] = static_cast<char>(header_size_);
  CHECK(header.SerializeToArray(out + 1, header_size_));
  const int64_t cipher_bytes =
      RunCipher(/*encrypt=*/true, iv, pieces, 0, out + 1 + header_size_);
  CHECK_GE(cipher_bytes, 0) << "OpenSSL failed to encrypt the buffer.";
  CHECK_EQ(1 + header_size_ + cipher_bytes, size);

  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  zcbuf->Append(std::move(block));
  return zcbuf;
}

ZeroCopyBuffer::Ptr AESEncryptorOpenSSL::Decrypt(
    const std::vector<iovec>& pieces) const {
  const int64_t input_stream_bytes = TotalLength(pieces);
  if (input_stream_bytes < kMinEncryptedSize) {
    FORK_SAFE_LOG(ERROR) << "Cannot decrypt a buffer of " << input_stream_bytes
                         << " bytes: an encrypted buffer has at least "
                         << kMinEncryptedSize << ".";
    return nullptr;
  }

  // The header never reaches a log line: buffers of older builds may carry
  // the key in it.
  const std::string prefix = CopyPrefix(pieces, 1 + kMaxHeaderSize);
  const int header_size = static_cast<unsigned char>(prefix[0]);
  EncryptHeader header;
  // Parsed partially and checked here: protobuf's own complaint about a
  // missing required field would go to the process's standard error, which
  // belongs to the host.
  if (static_cast<int64_t>(prefix.size()) < 1 + header_size ||
      !header.ParsePartialFromArray(prefix.data() + 1, header_size) ||
      !header.IsInitialized()) {
    FORK_SAFE_LOG(ERROR)
        << "Header not found in encrypted buffer, this indicates that "
           "we are decrypting invalid buffer.";
    return nullptr;
  }
  if (header.iv().size() != kIvSize) {
    FORK_SAFE_LOG(ERROR) << "The encrypted buffer's IV has "
                         << header.iv().size() << " bytes instead of "
                         << kIvSize << ".";
    return nullptr;
  }
  if (header.has_key() && !SameSecret(key_, header.key())) {
    FORK_SAFE_LOG(ERROR)
        << "The key used for decryption is different from the key used "
           "for encryption.";
    return nullptr;
  }
  if (header.has_morphed_data_length() &&
      header.morphed_data_length() != input_stream_bytes) {
    FORK_SAFE_LOG(ERROR)
        << "Buffer being decrypted (" << input_stream_bytes
        << " bytes) is not equal in size to the size encrypted ("
        << header.morphed_data_length()
        << " bytes). Possible truncation or data beyond buffer length "
           "provided.";
    return nullptr;
  }

  // The plain text is shorter than the ciphertext, which is shorter than the
  // whole input by at least 1 + 18 bytes: room enough for OpenSSL's
  // one-block slack as well.
  const int64_t max_expected_size = input_stream_bytes;
  auto block = std::make_shared<ContiguousBuffer>(max_expected_size);
  const int64_t decrypted_stream_offset =
      RunCipher(/*encrypt=*/false, header.iv(), pieces, 1 + header_size,
                block->data_str());
  if (decrypted_stream_offset < 0) {
    FORK_SAFE_LOG(ERROR) << "Failed to decrypt the given buffer.";
    return nullptr;
  }
  CHECK(decrypted_stream_offset <= max_expected_size);

  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  zcbuf->Insert(0, std::move(block), 0, decrypted_stream_offset);
  return zcbuf;
}

std::string AESEncryptorOpenSSL::GenerateCryptoRandomKey(
    int32_t key_size) const {
  if (!IsValidKeySize(key_size)) return std::string();
  std::string key(key_size, '\0');
  char* const buf = &key[0];
  CHECK(openssl_wrapper_->RAND_bytes(reinterpret_cast<unsigned char*>(buf),
                                     key_size) == 1);
  return key;
}

int64_t AESEncryptorOpenSSL::RunCipher(bool encrypt, const std::string& iv,
                                       const std::vector<iovec>& pieces,
                                       int64_t skip, char* out) const {
  OpenSSLApiWrapperBase* const ssl = openssl_wrapper_;
  // The context lives for this call only, so concurrent calls share nothing.
  const auto free_ctx = [ssl](EVP_CIPHER_CTX* ctx) {
    ssl->EVP_CIPHER_CTX_free(ctx);
  };
  std::unique_ptr<EVP_CIPHER_CTX, decltype(free_ctx)> ctx(
      ssl->EVP_CIPHER_CTX_new(), free_ctx);
  CHECK(ctx) << "Out of memory for a cipher context.";

  const auto refused = [ssl]() -> int64_t {
    while (ssl->ERR_get_error() != 0) {
    }
    return -1;
  };
  if (ssl->EVP_CipherInit_ex(
          ctx.get(), cipher_, nullptr,
          reinterpret_cast<const unsigned char*>(key_.data()),
          reinterpret_cast<const unsigned char*>(iv.data()), encrypt) != 1) {
    return refused();
  }
  unsigned char* const start = reinterpret_cast<unsigned char*>(out);
  unsigned char* next = start;
  for (const iovec& piece : pieces) {
    const auto* data = static_cast<const unsigned char*>(piece.iov_base);
    int64_t len = piece.iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    data += skip;
    len -= skip;
    skip = 0;
    while (len > 0) {
      const int slice = static_cast<int>(std::min(len, kMaxUpdateBytes));
      int written = 0;
      if (ssl->EVP_CipherUpdate(ctx.get(), next, &written, data, slice) != 1) {
        return refused();
      }
      next += written;
      data += slice;
      len -= slice;
    }
  }
  int written = 0;
  if (ssl->EVP_CipherFinal_ex(ctx.get(), next, &written) != 1) {
    return refused();
  }
  return next + written - start;
}

}  // namespace

AESEncryptorInterface::PtrConst AESEncryptorInterface::CreatePtr(
    std::string key) {
  if (!IsValidKeySize(key.size())) return nullptr;
  return std::make_shared<const AESEncryptorOpenSSL>(std::move(key));
}

}  // namespace talvenor
