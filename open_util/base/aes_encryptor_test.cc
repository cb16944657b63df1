/*
 * Tests for AESEncryptorInterface covering encrypted sizes, the buffer layout (a header-length
 * byte, a header record, then ordinary AES-CBC ciphertext checked against OpenSSL directly), a
 * fresh IV per buffer, round trips over arbitrary splits, refusal of malformed buffers with one
 * exact error line each, key handling, a size limit and sharing across threads. Buffers that
 * Encrypt would never produce are built by hand from Header, LayOut and StockCipher. Tests change
 * flags freely because the fixture's FlagSaver restores them after each test.
 */
#include "open_util/base/aes_encryptor.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/aes_encryptor.pb.h"
#include "open_util/base/scoped_log_capture.h"

namespace talvenor {
namespace {

const std::string kKey16 = "0123456789abcdef";
const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";
const std::string kIv(
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

iovec Iov(const std::string& s, size_t pos = 0,
          size_t len = std::string::npos) {
  // Clamps the length to what follows `pos`; `pos` must not exceed s.size().
  len = std::min(len, s.size() - pos);
  return {const_cast<char*>(s.data() + pos), len};
}

std::string Contents(const ZeroCopyBuffer::Ptr& zcbuf) {
  return zcbuf->MakeAccessor()->FetchString(-1);
}

// The pieces' bytes decrypted, or "<null>" when Decrypt refuses them.
std::string DecryptPieces(const AESEncryptorInterface& encryptor,
                          const std::vector<iovec>& pieces) {
  const ZeroCopyBuffer::Ptr plain = encryptor.Decrypt(pieces);
  // The "<null>" marker lets a refusal show up in an EXPECT_EQ against the expected text.
  return plain ? Contents(plain) : "<null>";
}

std::string EncryptString(const AESEncryptorInterface& encryptor,
                          const std::string& plain) {
  const ZeroCopyBuffer::Ptr encrypted = encryptor.Encrypt({Iov(plain)});
  return encrypted ? Contents(encrypted) : "<null>";
}

// `s` cut at `count` random points (repeats give empty pieces).
std::vector<iovec> RandomPieces(const std::string& s, int count,
                                ACMRandom* rnd) {
  // The ends 0 and size() make the pieces cover the whole string; for size 10 and draws 7 and 3,
  // the sorted cuts {0, 3, 7, 10} give pieces [0,3), [3,7) and [7,10).
  std::vector<size_t> cuts = {0, s.size()};
  for (int i = 0; i < count; ++i) {
    cuts.push_back(rnd->Uniform(static_cast<int32_t>(s.size())));
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<iovec> pieces;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    pieces.push_back(Iov(s, cuts[i], cuts[i + 1] - cuts[i]));
  }
  return pieces;
}

std::string RandomBytes(size_t len, ACMRandom* rnd) {
  std::string s(len, '\0');
  for (char& c : s) c = static_cast<char>(rnd->Next());
  return s;
}

// AES-CBC with PKCS#7 padding straight through OpenSSL, or "<failed>".
std::string StockCipher(bool encrypt, const std::string& key,
                        const std::string& iv, const std::string& in) {
  const auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  // One extra block holds the padding on encryption; the string is trimmed to the real output at
  // the end.
  std::string out(in.size() + 16, '\0');
  auto* const out_bytes = reinterpret_cast<unsigned char*>(&out[0]);
  int len = 0, final_len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Each step runs only if the one before returned 1.
  const bool ok =
      EVP_CipherInit_ex(
          ctx, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(),
          nullptr, bytes(key), bytes(iv), encrypt) == 1 &&
      EVP_CipherUpdate(ctx, out_bytes, &len, bytes(in),
                       static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out_bytes + len, &final_len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Clears OpenSSL's error queue so a failure here leaves nothing for later ERR_peek_error
    // checks.
    ERR_clear_error();
    return "<failed>";
  }
  out.resize(len + final_len);
  return out;
}

// An encrypted buffer laid out by hand: the header-length byte, `header`
// (its stored length, when set, replaced by the true total) and
// `cipher_text`.
std::string LayOut(EncryptHeader header, const std::string& cipher_text) {
  // The recorded total counts the length byte, the header record and the ciphertext.
  if (header.has_morphed_data_length()) {
    header.set_morphed_data_length(
        static_cast<uint32_t>(1 + header.ByteSizeLong() + cipher_text.size()));
  }
  return std::string(1, static_cast<char>(header.ByteSizeLong())) +
         header.SerializeAsString() + cipher_text;
}

EncryptHeader Header(const std::string& iv, bool with_length) {
  EncryptHeader header;
  header.set_iv(iv);
  // Zero stands in until LayOut writes the real total.
  if (with_length) header.set_morphed_data_length(0);
  return header;
}

class AESEncryptorTest : public ::testing::Test {
 protected:
  // Restores every flag a test sets, such as encryptor_store_metadata_for_validation.
  gflags::FlagSaver flag_saver_;
};

TEST_F(AESEncryptorTest, EncryptedSizes) {
  struct Case {
    bool store_length;
    int64_t plain_len;
    int64_t encrypted_len;
  };
  // With the stored length, the output is 1 + 23 header bytes + the padded ciphertext: 0 bytes pad
  // to 16 (40 in all), 16 bytes pad to 32 (56), and 100 bytes pad to 112 (136); without it, each
  // size is 5 bytes smaller.
  const Case cases[] = {
      {true, 0, 40},   {true, 1, 40},     {true, 15, 40},     {true, 16, 56},
      {true, 17, 56},  {true, 100, 136},  {true, 4096, 4136}, {false, 0, 35},
      {false, 16, 51}, {false, 100, 131},
  };
  for (const Case& c : cases) {
    // Set before CreatePtr, which fixes the header shape for that encryptor's lifetime.
    FLAGS_encryptor_store_metadata_for_validation = c.store_length;
    for (const std::string& key : {kKey16, kKey32}) {
      const auto encryptor = AESEncryptorInterface::CreatePtr(key);
      ASSERT_TRUE(encryptor);
      EXPECT_EQ(encryptor->GetEncryptedBufferSize(c.plain_len),
                c.encrypted_len);
      const std::string plain(c.plain_len, 'p');
      EXPECT_EQ(encryptor->Encrypt({Iov(plain)})->size(), c.encrypted_len)
          << c.plain_len << " bytes, key of " << key.size();
    }
  }
}

// The buffer is a length byte, the header record and ciphertext that any
// AES-CBC implementation decrypts with the header's IV.
TEST_F(AESEncryptorTest, LayoutIsHeaderThenStandardCbc) {
  const std::string plain = "The quick brown fox jumps over the lazy dog";
  for (const std::string& key : {kKey16, kKey32}) {
    const std::string encrypted =
        EncryptString(*AESEncryptorInterface::CreatePtr(key), plain);
    // The 43-byte text pads to 48 bytes of ciphertext behind the length byte and 23 header bytes.
    ASSERT_EQ(encrypted.size(), 1 + 23 + 48u);
    EXPECT_EQ(encrypted[0], 23);
    EXPECT_EQ(encrypted.substr(1, 2), "\x0a\x10");
    EXPECT_EQ(encrypted.substr(19, 5), std::string("\x15\x48\x00\x00\x00", 5));
    EncryptHeader header;
    ASSERT_TRUE(header.ParseFromString(encrypted.substr(1, 23)));
    EXPECT_EQ(header.iv(), encrypted.substr(3, 16));
    EXPECT_FALSE(header.has_key());
    // Plain OpenSSL with PKCS#7 padding decrypts everything after byte 24, so the body is standard
    // CBC under the header's IV.
    EXPECT_EQ(StockCipher(false, key, header.iv(), encrypted.substr(24)),
              plain);
  }
}

TEST_F(AESEncryptorTest, EachBufferGetsAFreshIv) {
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey32);
  const std::string plain(64, 'x');
  const std::string first = EncryptString(*encryptor, plain);
  const std::string second = EncryptString(*encryptor, plain);
  // Bytes 3 to 18 hold the IV, as LayoutIsHeaderThenStandardCbc checks; the ciphertext starts at
  // byte 24.
  EXPECT_NE(first.substr(3, 16), second.substr(3, 16));
  EXPECT_NE(first.substr(24), second.substr(24));
  EXPECT_EQ(DecryptPieces(*encryptor, {Iov(first)}), plain);
  EXPECT_EQ(DecryptPieces(*encryptor, {Iov(second)}), plain);
}

TEST_F(AESEncryptorTest, RoundTripsOverRandomSplits) {
  // A fixed seed makes any failing split reproducible.
  ACMRandom rnd(ACMRandom::DeterministicSeed() + 7);
  for (const bool store_length : {true, false}) {
    for (const bool use_fips : {true, false}) {
      FLAGS_encryptor_store_metadata_for_validation = store_length;
      FLAGS_encryptor_use_fips = use_fips;
      for (const std::string& key : {kKey16, kKey32}) {
        const auto encryptor = AESEncryptorInterface::CreatePtr(key);
        // Empty input, lengths around the 16-byte block, and a length past 64 KiB.
        for (const size_t len : {0, 1, 15, 16, 17, 1000, 65539}) {
          SCOPED_TRACE(testing::Message()
                       << "length " << len << ", key of " << key.size()
                       << ", stored length " << store_length);
          const std::string plain = RandomBytes(len, &rnd);
          const ZeroCopyBuffer::Ptr encrypted =
              encryptor->Encrypt(RandomPieces(plain, 5, &rnd));
          ASSERT_TRUE(encrypted);
          const std::string bytes = Contents(encrypted);
          EXPECT_EQ(DecryptPieces(*encryptor, encrypted->GetIOVecArray()),
                    plain);
          // Decrypt must not depend on how the encrypted bytes were split when they were written.
          for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(DecryptPieces(*encryptor, RandomPieces(bytes, 6, &rnd)),
                      plain);
          }
          // One cut at each point of the header and a little beyond.
          for (size_t cut = 0; cut <= 30; ++cut) {
            // Cut 0 gives an empty first piece; other cuts fall inside the length byte, the header
            // or the start of the ciphertext.
            EXPECT_EQ(DecryptPieces(*encryptor,
                                    {Iov(bytes, 0, cut), Iov(bytes, cut)}),
                      plain)
                << "cut at " << cut;
          }
        }
      }
    }
  }
}

// None of these may end the process; each gives null and one error line,
// which never shows a key.
TEST_F(AESEncryptorTest, BadInputIsRefused) {
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey32);
  const std::string plain(100, 'p');
  const std::string good = EncryptString(*encryptor, plain);
  // Cleared only after `encryptor` was made, so `encryptor` keeps the stored length while
  // good_no_length has none.
  FLAGS_encryptor_store_metadata_for_validation = false;
  const std::string good_no_length =
      EncryptString(*AESEncryptorInterface::CreatePtr(kKey32), plain);
  // 100 bytes pad to 112: 1 + 23 + 112 = 136, and 5 bytes fewer without the stored length.
  ASSERT_EQ(good.size(), 136u);
  ASSERT_EQ(good_no_length.size(), 131u);

  const auto with_byte = [](std::string s, size_t pos, char c) {
    s[pos] = c;
    return s;
  };
  const std::string x = "x";
  const std::string header_length_0 = with_byte(good, 0, 0);
  // 22 is one less than the real header length of 23.
  const std::string header_length_22 = with_byte(good, 0, 22);
  const std::string header_length_255 = with_byte(good, 0, '\xff');
  const std::string header_garbage = with_byte(good, 1, '\xff');
  const std::string cipher_text = StockCipher(true, kKey32, kIv, plain);
  const std::string short_iv =
      LayOut(Header(kIv.substr(0, 8), true), cipher_text);
  const std::string long_iv = LayOut(Header(kIv + "x", true), cipher_text);
  EncryptHeader header_with_key = Header(kIv, true);
  // Differs from kKey32 only in its last byte, so the 31-byte prefix check below catches either
  // key in the log.
  header_with_key.set_key(kKey32.substr(0, 31) + "!");
  const std::string other_key = LayOut(header_with_key, cipher_text);
  // Encrypted under the IV with another key: the padding check fails.
  const std::string wrong_key =
      LayOut(Header(kIv, true),
             StockCipher(true, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", kIv, plain));

  // A header record without its required IV.
  EncryptHeader header_without_iv;
  header_without_iv.set_morphed_data_length(0);
  // Partial serialization is needed because the record lacks its required IV.
  const std::string partial = header_without_iv.SerializePartialAsString();
  const std::string no_iv =
      std::string(1, static_cast<char>(partial.size())) + partial + cipher_text;

  const std::string no_header =
      "Header not found in encrypted buffer, this indicates that we are "
      "decrypting invalid buffer.";
  const std::string failed = "Failed to decrypt the given buffer.";
  const auto too_short = [](int n) {
    return "Cannot decrypt a buffer of " + std::to_string(n) +
           " bytes: an encrypted buffer has at least 32.";
  };
  const auto mismatch = [](int n) {
    return "Buffer being decrypted (" + std::to_string(n) +
           " bytes) is not equal in size to the size encrypted (136 bytes). "
           "Possible truncation or data beyond buffer length provided.";
  };
  const auto iv_of = [](int n) {
    return "The encrypted buffer's IV has " + std::to_string(n) +
           " bytes instead of 16.";
  };
  struct Case {
    const char* name;
    std::vector<iovec> pieces;
    std::string error;
  };
  // Without a stored length, a size change can only be caught by decryption itself, which gives
  // the generic failure message.
  const Case cases[] = {
      {"no pieces", {}, too_short(0)},
      {"one empty piece", {Iov(good, 0, 0)}, too_short(0)},
      {"shorter than any buffer", {Iov(good, 0, 31)}, too_short(31)},
      {"truncated", {Iov(good, 0, good.size() - 1)}, mismatch(135)},
      {"extended", {Iov(good), Iov(x)}, mismatch(137)},
      {"truncated, no length stored",
       {Iov(good_no_length, 0, good_no_length.size() - 1)},
       failed},
      {"extended, no length stored", {Iov(good_no_length), Iov(x)}, failed},
      {"header length 0", {Iov(header_length_0)}, no_header},
      {"header length one short", {Iov(header_length_22)}, no_header},
      {"header longer than the buffer", {Iov(header_length_255)}, no_header},
      {"header not a record", {Iov(header_garbage)}, no_header},
      {"header without its IV", {Iov(no_iv)}, no_header},
      {"IV of 8 bytes", {Iov(short_iv)}, iv_of(8)},
      {"IV of 17 bytes", {Iov(long_iv)}, iv_of(17)},
      {"other key in the header",
       {Iov(other_key)},
       "The key used for decryption is different from the key used for "
       "encryption."},
      {"wrong key", {Iov(wrong_key)}, failed},
  };
  // Protobuf's own complaints would go to the host's standard error.
  static std::vector<std::string>* protobuf_lines = new std::vector<std::string>;
  // SetLogHandler takes a plain function pointer, so the lambda cannot capture; it reaches the
  // lines through the static pointer instead. That vector is never freed and so outlives the
  // handler.
  google::protobuf::LogHandler* const previous_handler =
      google::protobuf::SetLogHandler(
          [](google::protobuf::LogLevel, const char*, int,
             const std::string& message) { protobuf_lines->push_back(message); });
  for (const Case& c : cases) {
    ScopedLogCapture log;
    EXPECT_EQ(encryptor->Decrypt(c.pieces), nullptr) << c.name;
    // gtest builds the message only when the check fails, so front() is read only when the vector
    // is not empty.
    EXPECT_TRUE(protobuf_lines->empty()) << c.name << ": " << protobuf_lines->front();
    protobuf_lines->clear();
    EXPECT_EQ(log.Count(google::GLOG_ERROR, c.error), 1) << c.name;
    EXPECT_FALSE(log.AnyLineContains(kKey32.substr(0, 31))) << c.name;
    // Each refusal must leave OpenSSL's error queue empty.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": OpenSSL error left queued";
  }
  // Puts back the handler that was active before, so later tests log as usual.
  google::protobuf::SetLogHandler(previous_handler);
}

// Buffers written by older builds with the key in their header still
// decrypt with that key.
TEST_F(AESEncryptorTest, HeaderWithTheSameKeyDecrypts) {
  const std::string plain = "old buffer";
  EncryptHeader header = Header(kIv, true);
  header.set_key(kKey16);
  // Built by hand, because this encryptor never writes a key into a header.
  const std::string encrypted =
      LayOut(header, StockCipher(true, kKey16, kIv, plain));
  EXPECT_EQ(DecryptPieces(*AESEncryptorInterface::CreatePtr(kKey16),
                          {Iov(encrypted)}),
            plain);
}

TEST_F(AESEncryptorTest, KeyIsNeverStored) {
  FLAGS_encryptor_store_key_for_debugging = true;
  ScopedLogCapture log;
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey32);
  const std::string plain = "secret data";
  const std::string encrypted = EncryptString(*encryptor, plain);
  // 11 bytes pad to 16: 1 + 23 + 16 = 40.
  EXPECT_EQ(encrypted.size(), 40u);
  EncryptHeader header;
  // The first byte gives the header record's length.
  ASSERT_TRUE(header.ParseFromString(encrypted.substr(1, encrypted[0])));
  EXPECT_FALSE(header.has_key());
  EXPECT_EQ(encrypted.find(kKey32), std::string::npos);
  EXPECT_EQ(DecryptPieces(*encryptor, {Iov(encrypted)}), plain);
  EXPECT_FALSE(log.AnyLineContains(kKey32));
  EXPECT_EQ(log.Count(google::GLOG_WARNING,
                      "encryptor_store_key_for_debugging is ignored: keys are "
                      "never stored in encrypted data."),
            1);
}

// Turning the length off after creation must not change the header size the
// encryptor promised.
TEST_F(AESEncryptorTest, HeaderShapeIsFixedAtCreation) {
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey32);
  FLAGS_encryptor_store_metadata_for_validation = false;
  const std::string encrypted = EncryptString(*encryptor, "abc");
  // 40 rather than 35: the 5-byte length field is still written, because the encryptor was created
  // while the flag was still set.
  EXPECT_EQ(encrypted.size(), 40u);
  EXPECT_EQ(DecryptPieces(*encryptor, {Iov(encrypted)}), "abc");
}

TEST_F(AESEncryptorTest, BadKeySizesAreRefused) {
  // Sizes on each side of 16 and 32, and 24, the AES-192 size, which is refused as well.
  for (const size_t size : {0, 1, 15, 17, 24, 31, 33, 64}) {
    ScopedLogCapture log;
    EXPECT_EQ(AESEncryptorInterface::CreatePtr(std::string(size, 'k')),
              nullptr);
    EXPECT_EQ(log.Count(google::GLOG_ERROR,
                        "Invalid key size " + std::to_string(size) +
                            ": AES keys have 16 or 32 bytes."),
              1);
  }
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey16);
  // Both an unsupported size and a negative size yield an empty string.
  EXPECT_EQ(encryptor->GenerateCryptoRandomKey(24), "");
  EXPECT_EQ(encryptor->GenerateCryptoRandomKey(-1), "");
  const std::string a = encryptor->GenerateCryptoRandomKey(32);
  const std::string b = encryptor->GenerateCryptoRandomKey(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(encryptor->GenerateCryptoRandomKey(16).size(), 16u);
}

// The stored length is 32 bits: a longer result could never be decrypted.
TEST_F(AESEncryptorTest, RefusesResultsTooLongForTheHeader) {
  const std::string mib(1 << 20, 'm');
  // All 4096 pieces point at the same 1 MiB, so 4 GiB = 2^32 bytes of input costs only 1 MiB of
  // memory; that is more than a 32-bit length can hold.
  const std::vector<iovec> four_gib(4096, Iov(mib));
  EXPECT_EQ(AESEncryptorInterface::CreatePtr(kKey32)->Encrypt(four_gib),
            nullptr);
}

TEST_F(AESEncryptorTest, OneEncryptorServesSeveralThreads) {
  const auto encryptor = AESEncryptorInterface::CreatePtr(kKey32);
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same int; the vector is read only after every
  // thread is joined.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A different seed per thread gives each thread its own texts.
      ACMRandom rnd(t + 1);
      for (int i = 0; i < 200; ++i) {
        const std::string plain = RandomBytes(rnd.Uniform(3000), &rnd);
        const ZeroCopyBuffer::Ptr encrypted = encryptor->Encrypt({Iov(plain)});
        failures[t] +=
            DecryptPieces(*encryptor, encrypted->GetIOVecArray()) != plain;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace talvenor
