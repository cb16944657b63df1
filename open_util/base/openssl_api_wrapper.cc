/*
 * Gives the rest of the code one set of OpenSSL entry points, bound either to the OpenSSL linked
 * into the binary or to a libssl loaded by path. The base constructor fills every member pointer
 * and stops the process if one is missing. The HMAC methods are built on those members using
 * EVP_MAC. OpenSSLApiWrapper and FIPSOpenSSLApiWrapper are never-destroyed singletons whose path
 * comes from a flag. When a library is loaded, each runs the initialisation calls, and the FIPS
 * variant also turns FIPS mode on or stops the process.
 */
#include "open_util/base/openssl_api_wrapper.h"

#include <dlfcn.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <functional>
#include <thread>

#include "glog/logging.h"
#include "open_util/base/flag_util.h"
#include "open_util/base/fork_safe_log.h"

// Read by FIPSOpenSSLApiWrapper; an empty value means the linked OpenSSL is used without FIPS
// mode.
DEFINE_string(libssl_path, "",
              "If non empty, use the libssl.so specified by this flag. This is "
              "the latest openssl with fips mode support.");
// Read by OpenSSLApiWrapper; an empty value means the linked OpenSSL is used.
DEFINE_string(libssl_non_fips_path, "",
              "If non empty, use the libssl.so specified by this flag. This is "
              "the latest openssl without fips mode support.");

namespace talvenor {

// A member's name need not match the symbol it is bound to; SSLeay_, for example, is bound to
// OpenSSL_version_num.
OpenSSLApiWrapperBase::OpenSSLApiWrapperBase(const std::string& libssl_path)
    : libssl_path_(libssl_path) {
  // Each entry point, as the member it fills, the symbol a loaded library
  // exports for it and the linked function. Binding stops the process at the
  // first symbol missing, in this order.
#define TALVENOR_OPENSSL_ENTRY_POINTS(X)                                     \
  X(EVP_aes_128_cbc_, EVP_aes_128_cbc)                                       \
  X(EVP_aes_256_cbc_, EVP_aes_256_cbc)                                       \
  X(EVP_CIPHER_block_size_, EVP_CIPHER_get_block_size)                       \
  X(EVP_CIPHER_CTX_reset_, EVP_CIPHER_CTX_reset)                             \
  X(EVP_CIPHER_CTX_new_, EVP_CIPHER_CTX_new)                                 \
  X(EVP_CIPHER_CTX_free_, EVP_CIPHER_CTX_free)                               \
  X(EVP_CIPHER_iv_length_, EVP_CIPHER_get_iv_length)                         \
  X(EVP_CIPHER_key_length_, EVP_CIPHER_get_key_length)                       \
  X(EVP_CipherFinal_ex_, EVP_CipherFinal_ex)                                 \
  X(EVP_CipherInit_ex_, EVP_CipherInit_ex)                                   \
  X(EVP_CipherUpdate_, EVP_CipherUpdate)                                     \
  X(EVP_DecryptFinal_ex_, EVP_DecryptFinal_ex)                               \
  X(EVP_DecryptInit_ex_, EVP_DecryptInit_ex)                                 \
  X(EVP_DecryptUpdate_, EVP_DecryptUpdate)                                   \
  X(EVP_EncryptFinal_ex_, EVP_EncryptFinal_ex)                               \
  X(EVP_EncryptInit_ex_, EVP_EncryptInit_ex)                                 \
  X(EVP_EncryptUpdate_, EVP_EncryptUpdate)                                   \
  X(SHA1_Init_, SHA1_Init)                                                   \
  X(SHA1_Update_, SHA1_Update)                                               \
  X(SHA1_Final_, SHA1_Final)                                                 \
  X(SHA256_Init_, SHA256_Init)                                               \
  X(SHA256_Update_, SHA256_Update)                                           \
  X(SHA256_Final_, SHA256_Final)                                             \
  X(MD5_Init_, MD5_Init)                                                     \
  X(MD5_Update_, MD5_Update)                                                 \
  X(MD5_Final_, MD5_Final)                                                   \
  X(EVP_MAC_fetch_, EVP_MAC_fetch)                                           \
  X(EVP_MAC_free_, EVP_MAC_free)                                             \
  X(EVP_MAC_CTX_new_, EVP_MAC_CTX_new)                                       \
  X(EVP_MAC_CTX_free_, EVP_MAC_CTX_free)                                     \
  X(EVP_MAC_init_, EVP_MAC_init)                                             \
  X(EVP_MAC_update_, EVP_MAC_update)                                         \
  X(EVP_MAC_final_, EVP_MAC_final)                                           \
  X(EVP_MD_get0_name_, EVP_MD_get0_name)                                     \
  X(RAND_bytes_, RAND_bytes)                                                 \
  X(SSLeay_version_, OpenSSL_version)                                        \
  X(SSLeay_, OpenSSL_version_num)                                            \
  X(OPENSSL_config_, OPENSSL_config)                                         \
  X(OSSL_PROVIDER_load_, OSSL_PROVIDER_load)                                 \
  X(EVP_default_properties_enable_fips_, EVP_default_properties_enable_fips) \
  X(ERR_get_error_, ERR_get_error)                                           \
  X(ERR_error_string_n_, ERR_error_string_n)

  if (libssl_path.empty()) {
    FORK_SAFE_LOG(INFO)
        << "libssl_path was not set. Using default binary linkage.";
// Takes the address of the linked function, so no symbol lookup is needed and nothing can fail.
#define TALVENOR_LINK(member, symbol) member = &::symbol;
    TALVENOR_OPENSSL_ENTRY_POINTS(TALVENOR_LINK)
#undef TALVENOR_LINK
    return;
  }

  FORK_SAFE_LOG(INFO)
      << "OpenSSLApiWrapperBase: Loading functions from library: "
      << libssl_path;
  // Deep binding keeps the loaded library's own symbols ahead of the linked
  // OpenSSL's of the same names.
  libssl_handle_ = dlopen(libssl_path.c_str(), RTLD_LAZY | RTLD_DEEPBIND);
  // A library that cannot be opened stops the process, so every member function can assume a
  // usable handle.
  CHECK(libssl_handle_) << "Failed to load libssl library at '" << libssl_path
                        << "'\n"
                        << dlerror();
// dlsym looks up the symbol name written as text, and the result is cast to the member's own
// pointer type. A null result stops the process, with the loader's message attached.
#define TALVENOR_BIND(member, symbol)                                          \
  member = reinterpret_cast<decltype(member)>(dlsym(libssl_handle_, #symbol)); \
  CHECK(member) << "Failed to load function " #symbol " from " << libssl_path  \
                << "\n"                                                        \
                << dlerror();
  TALVENOR_OPENSSL_ENTRY_POINTS(TALVENOR_BIND)
#undef TALVENOR_BIND
#undef TALVENOR_OPENSSL_ENTRY_POINTS
}

OpenSSLApiWrapperBase::~OpenSSLApiWrapperBase() {
  // The handle is null on the linked path, and nothing is closed then.
  if (libssl_handle_) dlclose(libssl_handle_);
}

void OpenSSLApiWrapperBase::HMAC_CTX_init(OpenSSLHmacCtx* ctx) {
  // If the fetch fails, mac_ctx stays null and the later HMAC calls on this context return 0.
  EVP_MAC* mac = EVP_MAC_fetch_(nullptr, "HMAC", nullptr);
  // The context keeps its own reference to the method.
  ctx->mac_ctx = mac ? EVP_MAC_CTX_new_(mac) : nullptr;
  // Drops the reference taken by the fetch once the context holds its own.
  EVP_MAC_free_(mac);
}

int OpenSSLApiWrapperBase::HMAC_Init_ex(OpenSSLHmacCtx* ctx, const void* key,
                                        int len, const EVP_MD* md,
                                        ENGINE* /*impl*/) {
  // A negative length is refused before any call into the library.
  if (!ctx->mac_ctx || len < 0) return 0;
  const OSSL_PARAM* params = nullptr;
  // The array holds one parameter and the end marker that terminates the list.
  OSSL_PARAM digest_params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  // With a null md, params stays null and no digest is passed to EVP_MAC_init.
  if (md) {
    const char* digest = EVP_MD_get0_name_(md);
    if (!digest) return 0;
    // The digest is passed by name, and the parameter only points at the name owned by `md`, which
    // stays valid through the init call below.
    digest_params[0] = OSSL_PARAM_utf8_string(
        OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), strlen(digest));
    params = digest_params;
  }
  // The engine argument is ignored. A null key is passed with length 0.
  return EVP_MAC_init_(ctx->mac_ctx, static_cast<const unsigned char*>(key),
                       key ? len : 0, params);
}

int OpenSSLApiWrapperBase::HMAC_Update(OpenSSLHmacCtx* ctx,
                                       const unsigned char* data, size_t len) {
  if (!ctx->mac_ctx) return 0;
  return EVP_MAC_update_(ctx->mac_ctx, data, len);
}

int OpenSSLApiWrapperBase::HMAC_Final(OpenSSLHmacCtx* ctx, unsigned char* md,
                                      unsigned int* len) {
  if (!ctx->mac_ctx) return 0;
  size_t out_len = 0;
  // `md` must have room for EVP_MAX_MD_SIZE bytes, the upper bound given to EVP_MAC_final.
  const int ret = EVP_MAC_final_(ctx->mac_ctx, md, &out_len, EVP_MAX_MD_SIZE);
  // `len` is optional; the length is written only when it is non-null.
  if (len) *len = static_cast<unsigned int>(out_len);
  return ret;
}

void OpenSSLApiWrapperBase::HMAC_CTX_cleanup(OpenSSLHmacCtx* ctx) {
  EVP_MAC_CTX_free_(ctx->mac_ctx);
  // Nulling the pointer makes any later HMAC call on this context return 0.
  ctx->mac_ctx = nullptr;
}

int OpenSSLApiWrapperBase::FIPS_mode_set(int onoff) {
  // FIPS mode needs the FIPS provider; making FIPS implementations the
  // default without it would only make every later fetch fail.
  if (onoff && !OSSL_PROVIDER_load_(nullptr, "fips")) return 0;
  // Passing 0 skips the provider load and only clears the FIPS default. The result follows
  // OpenSSL's convention, where 0 means failure.
  return EVP_default_properties_enable_fips_(nullptr, onoff ? 1 : 0);
}

// These calls use the linked names, not the member pointers.
void OpenSSLApiWrapperBase::OpenSSLInitBase() {
  CRYPTO_set_dynlock_create_callback(CreateDynLock);
  CRYPTO_set_dynlock_lock_callback(LockDynLock);
  CRYPTO_set_dynlock_destroy_callback(DestroyDynLock);
  SSL_load_error_strings();
  SSL_library_init();
  OPENSSL_add_all_algorithms_noconf();
  OPENSSL_config(nullptr);
  // Seeds the linked library's generator, which the loaded one may share.
  ::RAND_load_file("/dev/urandom", 1024);
}

unsigned long OpenSSLApiWrapperBase::ThreadId() {
  // Hashing the thread id gives a per-thread number of the unsigned long type the callback form
  // expects.
  return std::hash<std::thread::id>()(std::this_thread::get_id());
}

CRYPTO_dynlock_value* OpenSSLApiWrapperBase::CreateDynLock(const char*, int) {
  return new CRYPTO_dynlock_value;
}

void OpenSSLApiWrapperBase::LockDynLock(int mode, CRYPTO_dynlock_value* lock,
                                        const char*, int) {
  // The CRYPTO_LOCK bit selects locking; without it the mutex is unlocked.
  if (mode & CRYPTO_LOCK) {
    lock->mutex.lock();
  } else {
    lock->mutex.unlock();
  }
}

void OpenSSLApiWrapperBase::DestroyDynLock(CRYPTO_dynlock_value* lock,
                                           const char*, int) {
  delete lock;
}

OpenSSLApiWrapper* OpenSSLApiWrapper::Singleton() {
  // Built on the first call even when callers race, and never deleted, so the pointer stays valid
  // through exit.
  static OpenSSLApiWrapper* const instance = new OpenSSLApiWrapper();
  return instance;
}

// OpenSSL 3 locks by itself: a loaded library needs no lock or thread-id
// callbacks, only the initialisation calls.
OpenSSLApiWrapper::OpenSSLApiWrapper()
    : OpenSSLApiWrapperBase(GetStringFlag("libssl_non_fips_path")) {
  // On the linked path nothing further runs here.
  if (loaded_library()) OpenSSLInitBase();
}

OpenSSLApiWrapper::~OpenSSLApiWrapper() = default;

FIPSOpenSSLApiWrapper* FIPSOpenSSLApiWrapper::Singleton() {
  static FIPSOpenSSLApiWrapper* const instance = new FIPSOpenSSLApiWrapper();
  return instance;
}

FIPSOpenSSLApiWrapper::FIPSOpenSSLApiWrapper()
    : OpenSSLApiWrapperBase(GetStringFlag("libssl_path")) {
  // Without a loaded library, FIPS mode is not turned on.
  if (!loaded_library()) return;
  OpenSSLInitBase();
  // FIPS_mode_set uses the member pointers, so it acts on the loaded library.
  if (FIPS_mode_set(1) == 0) {
    // ERR_get_error takes the earliest error queued on this thread.
    const unsigned long error = ERR_get_error();
    char error_msg[4096];
    // ERR_error_string_n writes at most sizeof(error_msg) bytes, terminator included.
    ERR_error_string_n(error, error_msg, sizeof(error_msg));
    LOG(FATAL) << "Failed to set FIPS mode."
               << " error " << std::hex << error << " error msg " << error_msg
               << ". Please ensure that OpenSSL library being loaded is fips"
               << " compatible. Loaded lib:" << libssl_path();
  }
  // Reached only after FIPS mode was set on the loaded library.
  FORK_SAFE_LOG(INFO) << "FIPS mode enabled.";
}

FIPSOpenSSLApiWrapper::~FIPSOpenSSLApiWrapper() = default;

}  // namespace talvenor
