// Helpers of the clients that open TLS channels to the cluster: the
// decryption of the client certificate's private key, which the certificate
// file holds AES-encrypted.
//
// Callers take the key-encryption key from GetCertPrivKeyEncryptionKey, make
// an encryptor with AESEncryptorInterface::CreatePtr (null when the
// configured key has a bad length), and pass it with the encrypted key to
// DecryptCertPrivKey; only on success does the result go to TLS.

#ifndef BRIDGE_SNAP_FS_UTILS_UTILS_H_
#define BRIDGE_SNAP_FS_UTILS_UTILS_H_

#include <string>

#include "gflags/gflags.h"
#include "open_util/base/aes_encryptor.h"
#include "plugins/base/error.h"

// The key that encrypts the certificate's private key (16 or 32 bytes). Its
// default is the key certificate files have always been written with. A
// secret: its value is never logged.
DECLARE_string(cert_priv_key_encryption_key);

namespace talvenor {
namespace bridge {
namespace snap_fs {

// Decrypts the TLS client certificate's private key: the key-encryption
// key from the flag, and the decryption of the AES-encrypted key. Static
// functions only.
class Utils {
 public:
  Utils() = delete;

  // The name of the key-encryption key's setting, which failure texts name
  // so that an operator knows what to check.
  static constexpr char kKeySetting[] = "cert_priv_key_encryption_key";

  // The current value of --cert_priv_key_encryption_key. Safe while other
  // threads set the flag through gflags (SetCommandLineOption).
  static std::string GetCertPrivKeyEncryptionKey();

  // Decrypts `encrypted_priv_key`, one encrypted buffer as
  // AESEncryptorInterface::Encrypt makes it, into `*priv_key` (the PEM
  // private key). Fails with kInvalid, leaving `*priv_key` empty, when
  // `encryptor` is null ("cert_priv_key_encryption_key must have 16 or 32
  // bytes ...") or the key does not decrypt to something non-empty with it
  // ("cert_priv_key_encryption_key does not decrypt the client
  // certificate's private key."). Both texts begin with the setting's name.
  // `priv_key` must not be null.
  static plugins::Error DecryptCertPrivKey(
      const AESEncryptorInterface::PtrConst& encryptor,
      const std::string& encrypted_priv_key, std::string* priv_key);
};

}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor

#endif  // BRIDGE_SNAP_FS_UTILS_UTILS_H_
