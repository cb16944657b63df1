// The one access point of the library to OpenSSL: digests (SHA-1, SHA-256,
// MD5), HMAC, AES-CBC and random bytes. A wrapper forwards every call either
// to the OpenSSL linked into the process or to a separately shipped OpenSSL 3
// library loaded at run time from a path flag; the FIPS wrapper additionally
// switches that loaded library into FIPS mode.
//
// Two process-wide wrappers exist, each created on first use and never
// destroyed: OpenSSLApiWrapper (path from --libssl_non_fips_path) and
// FIPSOpenSSLApiWrapper (path from --libssl_path). The mode of a wrapper is
// fixed by its flag's value when it is created. With an empty path (the
// default) it uses the linked OpenSSL and does nothing else at creation.
// Every failure to load, bind or enter FIPS mode ends the process; the
// results of forwarded calls are returned unchanged for the caller to check.
//
// The operations keep the names and shapes of the classic OpenSSL entry
// points. Those that current OpenSSL no longer has are served as follows:
//  - the thread-lock and thread-id callback setters, CRYPTO_num_locks and the
//    library-initialisation calls do nothing (OpenSSL locks and initialises
//    itself);
//  - EVP_CIPHER_CTX_init and EVP_CIPHER_CTX_cleanup reset a context made by
//    EVP_CIPHER_CTX_new (contexts are opaque; there is no caller storage);
//  - HMAC works on an OpenSSLHmacCtx, which holds an OpenSSL MAC context;
//  - FIPS_mode_set loads the "fips" provider and makes FIPS implementations
//    the default; it fails when no FIPS provider is installed.

#ifndef OPEN_UTIL_BASE_OPENSSL_API_WRAPPER_H_
#define OPEN_UTIL_BASE_OPENSSL_API_WRAPPER_H_

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "gflags/gflags.h"

// These classic names are macros in current OpenSSL headers; the wrapper
// offers them as member functions.
#undef EVP_CIPHER_block_size
#undef EVP_CIPHER_iv_length
#undef EVP_CIPHER_key_length
#undef EVP_CIPHER_CTX_init
#undef EVP_CIPHER_CTX_cleanup
#undef CRYPTO_num_locks
#undef CRYPTO_set_id_callback
#undef CRYPTO_set_locking_callback
#undef CRYPTO_set_dynlock_create_callback
#undef CRYPTO_set_dynlock_lock_callback
#undef CRYPTO_set_dynlock_destroy_callback
#undef SSLeay
#undef SSLeay_version
#undef SSL_load_error_strings
#undef SSL_library_init
#undef OPENSSL_add_all_algorithms_noconf

DECLARE_string(libssl_path);
DECLARE_string(libssl_non_fips_path);

namespace talvenor {

// A dynamic lock of the classic OpenSSL callback interface: one mutex.
struct CRYPTO_dynlock_value {
  std::mutex mutex;
};

// State of one HMAC computation through the wrapper. Set up by
// HMAC_CTX_init, released by HMAC_CTX_cleanup; the caller owns the struct.
struct OpenSSLHmacCtx {
  EVP_MAC_CTX* mac_ctx = nullptr;
};

class OpenSSLApiWrapperBase {
 public:
  using ThreadIdCallback = unsigned long (*)();
  using LockingCallback = void (*)(int mode, int n, const char* file, int line);
  using DynlockCreateCallback = CRYPTO_dynlock_value* (*)(const char* file,
                                                          int line);
  using DynlockLockCallback = void (*)(int mode, CRYPTO_dynlock_value* lock,
                                       const char* file, int line);
  using DynlockDestroyCallback = void (*)(CRYPTO_dynlock_value* lock,
                                          const char* file, int line);

  // Binds to the library at `libssl_path`, or to the linked OpenSSL when the
  // path is empty. A library that cannot be loaded, or that lacks one of the
  // entry points, ends the process.
  explicit OpenSSLApiWrapperBase(const std::string& libssl_path);
  virtual ~OpenSSLApiWrapperBase();

  OpenSSLApiWrapperBase(const OpenSSLApiWrapperBase&) = delete;
  OpenSSLApiWrapperBase& operator=(const OpenSSLApiWrapperBase&) = delete;

  // True when the calls go to a library loaded from a path.
  bool loaded_library() const { return libssl_handle_ != nullptr; }

  // AES-CBC.
  const EVP_CIPHER* EVP_aes_128_cbc() { return EVP_aes_128_cbc_(); }
  const EVP_CIPHER* EVP_aes_256_cbc() { return EVP_aes_256_cbc_(); }
  int EVP_CIPHER_block_size(const EVP_CIPHER* cipher) {
    return EVP_CIPHER_block_size_(cipher);
  }
  int EVP_CIPHER_iv_length(const EVP_CIPHER* cipher) {
    return EVP_CIPHER_iv_length_(cipher);
  }
  int EVP_CIPHER_key_length(const EVP_CIPHER* cipher) {
    return EVP_CIPHER_key_length_(cipher);
  }
  // A new cipher context (null when out of memory); free it with
  // EVP_CIPHER_CTX_free.
  EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() { return EVP_CIPHER_CTX_new_(); }
  void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free_(ctx); }
  // Both return the context to its freshly made state.
  void EVP_CIPHER_CTX_init(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_reset_(ctx); }
  int EVP_CIPHER_CTX_cleanup(EVP_CIPHER_CTX* ctx) {
    return EVP_CIPHER_CTX_reset_(ctx);
  }
  int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher,
                        ENGINE* impl, const unsigned char* key,
                        const unsigned char* iv, int enc) {
    return EVP_CipherInit_ex_(ctx, cipher, impl, key, iv, enc);
  }
  int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                       const unsigned char* in, int inl) {
    return EVP_CipherUpdate_(ctx, out, outl, in, inl);
  }
  int EVP_CipherFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    return EVP_CipherFinal_ex_(ctx, out, outl);
  }
  int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher,
                         ENGINE* impl, const unsigned char* key,
                         const unsigned char* iv) {
    return EVP_DecryptInit_ex_(ctx, cipher, impl, key, iv);
  }
  int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                        const unsigned char* in, int inl) {
    return EVP_DecryptUpdate_(ctx, out, outl, in, inl);
  }
  int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    return EVP_DecryptFinal_ex_(ctx, out, outl);
  }
  int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher,
                         ENGINE* impl, const unsigned char* key,
                         const unsigned char* iv) {
    return EVP_EncryptInit_ex_(ctx, cipher, impl, key, iv);
  }
  int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                        const unsigned char* in, int inl) {
    return EVP_EncryptUpdate_(ctx, out, outl, in, inl);
  }
  int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    return EVP_EncryptFinal_ex_(ctx, out, outl);
  }

  // Digests; each returns 1 on success.
  int SHA1_Init(SHA_CTX* c) { return SHA1_Init_(c); }
  int SHA1_Update(SHA_CTX* c, const void* data, size_t len) {
    return SHA1_Update_(c, data, len);
  }
  int SHA1_Final(unsigned char* md, SHA_CTX* c) { return SHA1_Final_(md, c); }
  int SHA256_Init(SHA256_CTX* c) { return SHA256_Init_(c); }
  int SHA256_Update(SHA256_CTX* c, const void* data, size_t len) {
    return SHA256_Update_(c, data, len);
  }
  int SHA256_Final(unsigned char* md, SHA256_CTX* c) {
    return SHA256_Final_(md, c);
  }
  int MD5_Init(MD5_CTX* c) { return MD5_Init_(c); }
  int MD5_Update(MD5_CTX* c, const void* data, size_t len) {
    return MD5_Update_(c, data, len);
  }
  int MD5_Final(unsigned char* md, MD5_CTX* c) { return MD5_Final_(md, c); }

  // HMAC. HMAC_CTX_init prepares `ctx` (on failure HMAC_Init_ex returns 0);
  // HMAC_Init_ex sets the digest (when `md` is given) and the key (when `key`
  // is given; a null key restarts with the previous one); `impl` is ignored.
  // HMAC_Final writes at most EVP_MAX_MD_SIZE bytes and their count.
  // HMAC_CTX_cleanup releases what HMAC_CTX_init made.
  void HMAC_CTX_init(OpenSSLHmacCtx* ctx);
  int HMAC_Init_ex(OpenSSLHmacCtx* ctx, const void* key, int len,
                   const EVP_MD* md, ENGINE* impl);
  int HMAC_Update(OpenSSLHmacCtx* ctx, const unsigned char* data, size_t len);
  int HMAC_Final(OpenSSLHmacCtx* ctx, unsigned char* md, unsigned int* len);
  void HMAC_CTX_cleanup(OpenSSLHmacCtx* ctx);

  // Thread-lock callbacks: OpenSSL locks by itself, so these set nothing.
  int CRYPTO_num_locks() { return 1; }
  void CRYPTO_set_id_callback(ThreadIdCallback) {}
  void CRYPTO_set_locking_callback(LockingCallback) {}
  void CRYPTO_set_dynlock_create_callback(DynlockCreateCallback) {}
  void CRYPTO_set_dynlock_lock_callback(DynlockLockCallback) {}
  void CRYPTO_set_dynlock_destroy_callback(DynlockDestroyCallback) {}

  int RAND_bytes(unsigned char* buf, int num) { return RAND_bytes_(buf, num); }

  // The library's version text and number.
  const char* SSLeay_version() { return SSLeay_version_(OPENSSL_VERSION); }
  unsigned long SSLeay() { return SSLeay_(); }

  // Initialisation: OpenSSL initialises itself; only OPENSSL_config (which
  // reads the OpenSSL configuration file) does anything.
  void SSL_load_error_strings() {}
  int SSL_library_init() { return 1; }
  void OPENSSL_add_all_algorithms_noconf() {}
  void OPENSSL_config(const char* config_name) { OPENSSL_config_(config_name); }

  // Returns 1 when FIPS mode was switched as asked, 0 otherwise (the reason
  // is on the OpenSSL error queue).
  int FIPS_mode_set(int onoff);

  unsigned long ERR_get_error() { return ERR_get_error_(); }
  void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
    ERR_error_string_n_(e, buf, len);
  }

  // Sets the (no-op) dynamic-lock callbacks, runs the initialisation calls
  // and seeds the linked OpenSSL's random generator from /dev/urandom.
  void OpenSSLInitBase();

  // Callbacks of the classic OpenSSL locking interface, for callers that
  // still hand them to the (no-op) setters above.
  static unsigned long ThreadId();
  static CRYPTO_dynlock_value* CreateDynLock(const char* file, int line);
  static void LockDynLock(int mode, CRYPTO_dynlock_value* lock,
                          const char* file, int line);
  static void DestroyDynLock(CRYPTO_dynlock_value* lock, const char* file,
                             int line);

 protected:
  const std::string& libssl_path() const { return libssl_path_; }

 private:
  const std::string libssl_path_;
  // Handle of the loaded library; null when the linked OpenSSL is used.
  void* libssl_handle_ = nullptr;

  // The entry points: the loaded library's, or the linked OpenSSL's.
  const EVP_CIPHER* (*EVP_aes_128_cbc_)() = nullptr;
  const EVP_CIPHER* (*EVP_aes_256_cbc_)() = nullptr;
  int (*EVP_CIPHER_block_size_)(const EVP_CIPHER*) = nullptr;
  int (*EVP_CIPHER_CTX_reset_)(EVP_CIPHER_CTX*) = nullptr;
  EVP_CIPHER_CTX* (*EVP_CIPHER_CTX_new_)() = nullptr;
  void (*EVP_CIPHER_CTX_free_)(EVP_CIPHER_CTX*) = nullptr;
  int (*EVP_CIPHER_iv_length_)(const EVP_CIPHER*) = nullptr;
  int (*EVP_CIPHER_key_length_)(const EVP_CIPHER*) = nullptr;
  int (*EVP_CipherFinal_ex_)(EVP_CIPHER_CTX*, unsigned char*, int*) = nullptr;
  int (*EVP_CipherInit_ex_)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                            const unsigned char*, const unsigned char*,
                            int) = nullptr;
  int (*EVP_CipherUpdate_)(EVP_CIPHER_CTX*, unsigned char*, int*,
                           const unsigned char*, int) = nullptr;
  int (*EVP_DecryptFinal_ex_)(EVP_CIPHER_CTX*, unsigned char*, int*) = nullptr;
  int (*EVP_DecryptInit_ex_)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                             const unsigned char*,
                             const unsigned char*) = nullptr;
  int (*EVP_DecryptUpdate_)(EVP_CIPHER_CTX*, unsigned char*, int*,
                            const unsigned char*, int) = nullptr;
  int (*EVP_EncryptFinal_ex_)(EVP_CIPHER_CTX*, unsigned char*, int*) = nullptr;
  int (*EVP_EncryptInit_ex_)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                             const unsigned char*,
                             const unsigned char*) = nullptr;
  int (*EVP_EncryptUpdate_)(EVP_CIPHER_CTX*, unsigned char*, int*,
                            const unsigned char*, int) = nullptr;
  int (*SHA1_Init_)(SHA_CTX*) = nullptr;
  int (*SHA1_Update_)(SHA_CTX*, const void*, size_t) = nullptr;
  int (*SHA1_Final_)(unsigned char*, SHA_CTX*) = nullptr;
  int (*SHA256_Init_)(SHA256_CTX*) = nullptr;
  int (*SHA256_Update_)(SHA256_CTX*, const void*, size_t) = nullptr;
  int (*SHA256_Final_)(unsigned char*, SHA256_CTX*) = nullptr;
  int (*MD5_Init_)(MD5_CTX*) = nullptr;
  int (*MD5_Update_)(MD5_CTX*, const void*, size_t) = nullptr;
  int (*MD5_Final_)(unsigned char*, MD5_CTX*) = nullptr;
  EVP_MAC* (*EVP_MAC_fetch_)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
  void (*EVP_MAC_free_)(EVP_MAC*) = nullptr;
  EVP_MAC_CTX* (*EVP_MAC_CTX_new_)(EVP_MAC*) = nullptr;
  void (*EVP_MAC_CTX_free_)(EVP_MAC_CTX*) = nullptr;
  int (*EVP_MAC_init_)(EVP_MAC_CTX*, const unsigned char*, size_t,
                       const OSSL_PARAM*) = nullptr;
  int (*EVP_MAC_update_)(EVP_MAC_CTX*, const unsigned char*, size_t) = nullptr;
  int (*EVP_MAC_final_)(EVP_MAC_CTX*, unsigned char*, size_t*,
                        size_t) = nullptr;
  const char* (*EVP_MD_get0_name_)(const EVP_MD*) = nullptr;
  int (*RAND_bytes_)(unsigned char*, int) = nullptr;
  const char* (*SSLeay_version_)(int) = nullptr;
  unsigned long (*SSLeay_)() = nullptr;
  void (*OPENSSL_config_)(const char*) = nullptr;
  OSSL_PROVIDER* (*OSSL_PROVIDER_load_)(OSSL_LIB_CTX*, const char*) = nullptr;
  int (*EVP_default_properties_enable_fips_)(OSSL_LIB_CTX*, int) = nullptr;
  unsigned long (*ERR_get_error_)() = nullptr;
  void (*ERR_error_string_n_)(unsigned long, char*, size_t) = nullptr;
};

// The plain wrapper: --libssl_non_fips_path, no FIPS mode.
class OpenSSLApiWrapper : public OpenSSLApiWrapperBase {
 public:
  // The process-wide instance, created on the first call (safe under
  // concurrent first calls) and never destroyed.
  static OpenSSLApiWrapper* Singleton();

  // A wrapper of its own from the flag's current value (tests; others use
  // Singleton).
  OpenSSLApiWrapper();
  ~OpenSSLApiWrapper() override;
};

// The FIPS wrapper: --libssl_path, switched into FIPS mode when a library is
// loaded (the process ends when that fails).
class FIPSOpenSSLApiWrapper : public OpenSSLApiWrapperBase {
 public:
  static FIPSOpenSSLApiWrapper* Singleton();

  FIPSOpenSSLApiWrapper();
  ~FIPSOpenSSLApiWrapper() override;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_OPENSSL_API_WRAPPER_H_
