/*
 * Runs the same known-answer checks through both wrappers, first with empty paths (linked OpenSSL)
 * and then with the libssl found beside the linked libcrypto loaded through the path flag. Log
 * captures show which branch each constructor took, and the singleton test shows that instances
 * are reused and ignore later flag changes. Death tests show that a missing library, a library
 * without the entry points, and a missing FIPS provider each end the process with the expected
 * message. FlagSaver restores any flag a test changes when the test ends.
 */
#include "open_util/base/openssl_api_wrapper.h"

#include <dlfcn.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "open_util/base/hex_for_test.h"
#include "open_util/base/scoped_log_capture.h"

namespace talvenor {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes refuse libraries opened with deep binding.
constexpr bool kCanLoadLibraries = false;
#else
// Gates LoadedLibrary and, through the fixture's SetUp, every death test, since each of them loads
// a library from a path.
constexpr bool kCanLoadLibraries = true;
#endif

constexpr char kNoPathMsg[] =
    "libssl_path was not set. Using default binary linkage.";

// Two lowercase digits per byte, high nibble first; e.g. 0xa9 gives kDigits[10] then kDigits[9],
// "a9".
std::string Hex(const unsigned char* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < len; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xf];
  }
  return hex;
}

// Points into `s`, so it is valid only while `s` lives unchanged.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The file that holds the function at `fn`.
std::string LibraryOf(void* fn) {
  // dladdr finds the loaded object that contains the address; dli_fname is that object's path.
  Dl_info info;
  EXPECT_NE(dladdr(fn, &info), 0);
  return info.dli_fname;
}

// The libssl installed beside the linked libcrypto.
std::string InstalledLibssl() {
  const std::string libcrypto =
      LibraryOf(reinterpret_cast<void*>(&OpenSSL_version_num));
  // Keeps everything up to and including the last slash, e.g. "/usr/lib/x/libcrypto.so.3" gives
  // "/usr/lib/x/libssl.so.3"; with no slash, rfind's npos plus one is 0 and only "libssl.so.3"
  // remains.
  return libcrypto.substr(0, libcrypto.rfind('/') + 1) + "libssl.so.3";
}

// Known answers of every kind of operation the wrapper offers.
void CheckKnownAnswers(OpenSSLApiWrapperBase* w) {
  // Large enough for every output here: 20, 32 and 16 digest bytes and both HMAC lengths.
  unsigned char md[EVP_MAX_MD_SIZE];

  SHA_CTX sha1;
  ASSERT_EQ(w->SHA1_Init(&sha1), 1);
  // Feeding "abc" in two calls checks that the context carries state between updates.
  ASSERT_EQ(w->SHA1_Update(&sha1, "ab", 2), 1);
  ASSERT_EQ(w->SHA1_Update(&sha1, "c", 1), 1);
  ASSERT_EQ(w->SHA1_Final(md, &sha1), 1);
  EXPECT_EQ(Hex(md, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  SHA256_CTX sha256;
  ASSERT_EQ(w->SHA256_Init(&sha256), 1);
  ASSERT_EQ(w->SHA256_Update(&sha256, "abc", 3), 1);
  ASSERT_EQ(w->SHA256_Final(md, &sha256), 1);
  EXPECT_EQ(Hex(md, 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  MD5_CTX md5;
  ASSERT_EQ(w->MD5_Init(&md5), 1);
  ASSERT_EQ(w->MD5_Update(&md5, "abc", 3), 1);
  ASSERT_EQ(w->MD5_Final(md, &md5), 1);
  EXPECT_EQ(Hex(md, 16), "900150983cd24fb0d6963f7d28e17f72");

  // HMAC (RFC 2202 and RFC 4231, key "Jefe"); a null key restarts with the
  // previous key.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  struct HmacCase {
    const EVP_MD* md;
    const char* mac;
  };
  const HmacCase hmac_cases[] = {
      {EVP_sha1(), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {EVP_sha256(),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const HmacCase& c : hmac_cases) {
    OpenSSLHmacCtx hmac;
    w->HMAC_CTX_init(&hmac);
    // The second pass gives a null key and a null digest, so HMAC_Init_ex must restart with both
    // from the first pass; both passes expect the same MAC.
    for (const void* k : {static_cast<const void*>(key.data()),
                          static_cast<const void*>(nullptr)}) {
      ASSERT_EQ(
          w->HMAC_Init_ex(&hmac, k, key.size(), k ? c.md : nullptr, nullptr),
          1);
      // Split at byte 10 to check that the MAC context accumulates input across updates.
      ASSERT_EQ(w->HMAC_Update(&hmac, Bytes(data), 10), 1);
      ASSERT_EQ(w->HMAC_Update(&hmac, Bytes(data) + 10, data.size() - 10), 1);
      unsigned int len = 0;
      ASSERT_EQ(w->HMAC_Final(&hmac, md, &len), 1);
      EXPECT_EQ(Hex(md, len), c.mac);
    }
    w->HMAC_CTX_cleanup(&hmac);
    // Cleanup is expected to leave the caller's struct with no context.
    EXPECT_EQ(hmac.mac_ctx, nullptr);
  }

  // AES-128-CBC, first block of the NIST SP 800-38A example, with padding.
  const std::string aes_key = Unhex("2b3f4c92420bce57e3989dce43c2c7c5");
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172a");
  const EVP_CIPHER* aes128 = w->EVP_aes_128_cbc();
  EXPECT_EQ(w->EVP_CIPHER_block_size(aes128), 16);
  EXPECT_EQ(w->EVP_CIPHER_key_length(aes128), 16);
  EXPECT_EQ(w->EVP_CIPHER_iv_length(aes128), 16);
  EXPECT_EQ(w->EVP_CIPHER_key_length(w->EVP_aes_256_cbc()), 32);
  EVP_CIPHER_CTX* ctx = w->EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  // On a fresh context this reset has nothing to clear.
  w->EVP_CIPHER_CTX_init(ctx);
  unsigned char cipher[64], back[64];
  int n1 = 0, n2 = 0;
  ASSERT_EQ(
      w->EVP_EncryptInit_ex(ctx, aes128, nullptr, Bytes(aes_key), Bytes(iv)),
      1);
  ASSERT_EQ(w->EVP_EncryptUpdate(ctx, cipher, &n1, Bytes(plain), 16), 1);
  ASSERT_EQ(w->EVP_EncryptFinal_ex(ctx, cipher + n1, &n2), 1);
  // Padding adds a whole block to a 16-byte input, 16 + 16 = 32; only the second block depends on
  // padding, so the first still matches the reference.
  ASSERT_EQ(n1 + n2, 32);
  EXPECT_EQ(Hex(cipher, 16), "7649abac8119b246cee98e9b12e9197d");
  const std::string encrypted(reinterpret_cast<char*>(cipher), 32);

  // Resetting lets the same context be reused; CipherInit_ex with enc 1 must give the same 32
  // bytes as the Encrypt path.
  ASSERT_EQ(w->EVP_CIPHER_CTX_cleanup(ctx), 1);
  ASSERT_EQ(
      w->EVP_CipherInit_ex(ctx, aes128, nullptr, Bytes(aes_key), Bytes(iv), 1),
      1);
  ASSERT_EQ(w->EVP_CipherUpdate(ctx, cipher, &n1, Bytes(plain), 16), 1);
  ASSERT_EQ(w->EVP_CipherFinal_ex(ctx, cipher + n1, &n2), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cipher), n1 + n2), encrypted);

  ASSERT_EQ(w->EVP_CIPHER_CTX_cleanup(ctx), 1);
  ASSERT_EQ(
      w->EVP_DecryptInit_ex(ctx, aes128, nullptr, Bytes(aes_key), Bytes(iv)),
      1);
  ASSERT_EQ(w->EVP_DecryptUpdate(ctx, back, &n1, Bytes(encrypted), 32), 1);
  ASSERT_EQ(w->EVP_DecryptFinal_ex(ctx, back + n1, &n2), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n1 + n2), plain);

  // A wrong key fails at the padding check, and the error is readable.
  const std::string wrong_key(16, 'k');
  w->EVP_CIPHER_CTX_cleanup(ctx);
  ASSERT_EQ(
      w->EVP_DecryptInit_ex(ctx, aes128, nullptr, Bytes(wrong_key), Bytes(iv)),
      1);
  ASSERT_EQ(w->EVP_DecryptUpdate(ctx, back, &n1, Bytes(encrypted), 32), 1);
  // Update succeeds because the decryptor holds back the last block; only Final checks the
  // padding, which the wrong key breaks.
  EXPECT_EQ(w->EVP_DecryptFinal_ex(ctx, back + n1, &n2), 0);
  const unsigned long error = w->ERR_get_error();
  EXPECT_NE(error, 0u);
  char error_msg[256];
  w->ERR_error_string_n(error, error_msg, sizeof(error_msg));
  EXPECT_NE(strstr(error_msg, "bad decrypt"), nullptr) << error_msg;
  w->EVP_CIPHER_CTX_free(ctx);

  unsigned char random[32] = {};
  EXPECT_EQ(w->RAND_bytes(random, sizeof(random)), 1);
  // An all-zero result would read as 64 '0' characters.
  EXPECT_NE(Hex(random, sizeof(random)), std::string(64, '0'));

  // Every OpenSSL 3 or later version number is at least 0x30000000.
  EXPECT_GE(w->SSLeay(), 0x30000000UL);
  EXPECT_EQ(strncmp(w->SSLeay_version(), "OpenSSL 3", 9), 0)
      << w->SSLeay_version();
}

TEST(OpenSSLApiWrapperTest, EmptyPathsUseTheLinkedOpenSSL) {
  ScopedLogCapture log;
  OpenSSLApiWrapper plain;
  FIPSOpenSSLApiWrapper fips;
  // With empty paths each constructor logs the no-path line once, so two lines; the FIPS wrapper
  // also skips FIPS mode.
  EXPECT_EQ(log.Count(google::GLOG_INFO, kNoPathMsg), 2);
  EXPECT_EQ(log.Count(google::GLOG_INFO, "FIPS mode enabled."), 0);
  EXPECT_FALSE(plain.loaded_library());
  EXPECT_FALSE(fips.loaded_library());
  CheckKnownAnswers(&plain);
  CheckKnownAnswers(&fips);
}

TEST(OpenSSLApiWrapperTest, SingletonsAreCreatedOnce) {
  OpenSSLApiWrapper* plain = OpenSSLApiWrapper::Singleton();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(OpenSSLApiWrapper::Singleton(), plain);
  FIPSOpenSSLApiWrapper* fips = FIPSOpenSSLApiWrapper::Singleton();
  ASSERT_NE(fips, nullptr);
  EXPECT_EQ(FIPSOpenSSLApiWrapper::Singleton(), fips);
  EXPECT_NE(static_cast<void*>(fips), static_cast<void*>(plain));

  // The flag no longer matters once the instance exists.
  gflags::FlagSaver saver;
  // FlagSaver puts the flag back after the test.
  FLAGS_libssl_non_fips_path = "/nonexistent/libssl.so";
  EXPECT_EQ(OpenSSLApiWrapper::Singleton(), plain);
  EXPECT_FALSE(plain->loaded_library());
}

TEST(OpenSSLApiWrapperTest, LoadedLibrary) {
  if (!kCanLoadLibraries) GTEST_SKIP() << "sanitizer build";
  gflags::FlagSaver saver;
  FLAGS_libssl_non_fips_path = InstalledLibssl();
  ScopedLogCapture log;
  OpenSSLApiWrapper wrapper;
  EXPECT_TRUE(wrapper.loaded_library());
  // The exact line shows the constructor took the load branch with the flag's path.
  EXPECT_EQ(log.Count(google::GLOG_INFO,
                      "OpenSSLApiWrapperBase: Loading functions from "
                      "library: " +
                          FLAGS_libssl_non_fips_path),
            1);
  EXPECT_EQ(log.Count(google::GLOG_INFO, kNoPathMsg), 0);
  CheckKnownAnswers(&wrapper);
}

TEST(OpenSSLApiWrapperTest, DynamicLocks) {
  CRYPTO_dynlock_value* lock = OpenSSLApiWrapperBase::CreateDynLock("f", 1);
  // CRYPTO_LOCK is expected to hold the mutex and mode 0 to release it.
  OpenSSLApiWrapperBase::LockDynLock(CRYPTO_LOCK, lock, "f", 2);
  EXPECT_FALSE(lock->mutex.try_lock());
  OpenSSLApiWrapperBase::LockDynLock(0, lock, "f", 3);
  EXPECT_TRUE(lock->mutex.try_lock());
  lock->mutex.unlock();
  OpenSSLApiWrapperBase::DestroyDynLock(lock, "f", 4);
}

class OpenSSLApiWrapperDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!kCanLoadLibraries) GTEST_SKIP() << "sanitizer build";
    // The threadsafe style re-runs the test binary for the child instead of only forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  gflags::FlagSaver saver_;
};

TEST_F(OpenSSLApiWrapperDeathTest, MissingLibrary) {
  FLAGS_libssl_non_fips_path = "/nonexistent/libssl.so";
  // The plain wrapper reads --libssl_non_fips_path, and the CHECK on the load handle ends the
  // child.
  EXPECT_DEATH(OpenSSLApiWrapper(),
               "Check failed: libssl_handle_ Failed to load libssl library at "
               "'/nonexistent/libssl.so'");
}

TEST_F(OpenSSLApiWrapperDeathTest, MissingEntryPoint) {
  // zlib is a loadable library without any of OpenSSL's names.
  FLAGS_libssl_path = LibraryOf(reinterpret_cast<void*>(&zlibVersion));
  // The FIPS wrapper reads --libssl_path; binding stops at EVP_aes_128_cbc, the first entry point
  // looked up in zlib.
  EXPECT_DEATH(FIPSOpenSSLApiWrapper(),
               "Check failed: EVP_aes_128_cbc_ Failed to load function "
               "EVP_aes_128_cbc from .*libz");
}

TEST_F(OpenSSLApiWrapperDeathTest, FipsModeNeedsAFipsProvider) {
  // With a FIPS provider present, switching to FIPS mode could succeed and the child would not
  // die.
  if (access("/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so", F_OK) == 0) {
    GTEST_SKIP() << "a FIPS provider is installed";
  }
  FLAGS_libssl_path = InstalledLibssl();
  EXPECT_DEATH(FIPSOpenSSLApiWrapper(),
               "Failed to set FIPS mode\\. error [0-9a-f]+ error msg .+\\. "
               "Please ensure that OpenSSL library being loaded is fips "
               "compatible\\. Loaded lib:.*libssl\\.so\\.3");
}

}  // namespace
}  // namespace talvenor
