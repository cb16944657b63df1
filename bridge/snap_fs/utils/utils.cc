#include "bridge/snap_fs/utils/utils.h"

#include <sys/uio.h>

#include <vector>

#include "glog/logging.h"
#include "open_util/base/flag_util.h"
#include "open_util/base/zero_copy_buffer.h"

namespace {

// The key every certificate file written so far was encrypted with; a
// deployment may choose another through the flag.
constexpr char kHiddenKey[] = "HLMWQZRBNEJOKAUXICYFTPGVSMQERZLA";

}  // namespace

DEFINE_string(cert_priv_key_encryption_key, kHiddenKey,
              "Key (16 or 32 bytes) with which the client certificate's "
              "private key is encrypted in the certificate file.");

namespace talvenor {
namespace bridge {
namespace snap_fs {

std::string Utils::GetCertPrivKeyEncryptionKey() {
  // The key may be changed at run time through gflags; a plain copy of the
  // flag could read the value a concurrent set has just freed.
  return GetStringFlag(kKeySetting);
}

plugins::Error Utils::DecryptCertPrivKey(
    const AESEncryptorInterface::PtrConst& encryptor,
    const std::string& encrypted_priv_key, std::string* priv_key) {
  CHECK(priv_key);
  priv_key->clear();
  // The texts begin with the setting to check: the host sees them cut to
  // a line, after the session's own words.
  if (!encryptor) {
    return plugins::Error(plugins::ErrorProto::kInvalid,
                          std::string(kKeySetting) +
                              " must have 16 or 32 bytes to decrypt the "
                              "client certificate's private key.");
  }
  const std::vector<iovec> pieces = {
      {const_cast<char*>(encrypted_priv_key.data()),
       encrypted_priv_key.size()}};
  const ZeroCopyBuffer::Ptr plain = encryptor->Decrypt(pieces);
  // An empty key would only fail later, inside TLS, with a less clear error.
  if (!plain || plain->size() == 0) {
    return plugins::Error(plugins::ErrorProto::kInvalid,
                          std::string(kKeySetting) +
                              " does not decrypt the client certificate's "
                              "private key.");
  }
  *priv_key = plain->MakeAccessor()->FetchString(-1);
  return plugins::Error();
}

}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor
