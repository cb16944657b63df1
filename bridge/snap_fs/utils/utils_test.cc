#include "bridge/snap_fs/utils/utils.h"

#include <sys/uio.h>

#include <atomic>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "open_util/base/hex_for_test.h"
#include "open_util/base/scoped_log_capture.h"

namespace talvenor {
namespace bridge {
namespace snap_fs {
namespace {

// A certificate's private key (a throw-away Ed25519 key) ...
const char kPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIOEd2FhePDji9ijk3LQC/YKBgJ4TkIIJCDp5XBWoDZ+m\n"
    "-----END PRIVATE KEY-----\n";

// ... as a certificate file holds it: encrypted with the built-in
// key-encryption key under IV 00 01 .. 0f by the openssl command-line tool
// (aes-256-cbc), behind the header-length byte and the header record.
const char kEncryptedPemHex[] =
    "17"
    "0a10000102030405060708090a0b0c0d0e0f"
    "1598000000"
    "f9d8c78f1531dd000ff3611b5762ded5625b480aa81d6750338792d994001b80"
    "bdb2fc9c76b7fb01f3422d14fef2a537e543e8973c254376d19ae3421360790a"
    "24456b6296974c26eedd956f9f8f9958418bdad8634725ac16c117784bf65bee"
    "c8e32ac6389f771a6b5d21993ad67d699b8714f08bbc6388b9629a1c772db1e1";

// Decrypts `encrypted` the way the certificate users do, with the current
// flag setting. `*priv_key` starts out non-empty so that a failure is seen
// to clear it.
plugins::Error DecryptWithConfiguredKey(const std::string& encrypted,
                                        std::string* priv_key) {
  *priv_key = "stale";
  return Utils::DecryptCertPrivKey(
      AESEncryptorInterface::CreatePtr(Utils::GetCertPrivKeyEncryptionKey()),
      encrypted, priv_key);
}

class UtilsTest : public ::testing::Test {
 protected:
  gflags::FlagSaver flag_saver_;
};

TEST_F(UtilsTest, DefaultKeyDecryptsExistingCertificateKeys) {
  ScopedLogCapture log;
  const std::string key = Utils::GetCertPrivKeyEncryptionKey();
  EXPECT_EQ(key, "HLMWQZRBNEJOKAUXICYFTPGVSMQERZLA");
  std::string priv_key;
  const plugins::Error error =
      DecryptWithConfiguredKey(Unhex(kEncryptedPemHex), &priv_key);
  EXPECT_TRUE(error.Ok()) << error.ToString();
  EXPECT_EQ(priv_key, kPem);
  EXPECT_FALSE(log.AnyLineContains(key));
}

TEST_F(UtilsTest, OtherKeySettingDoesNotDecrypt) {
  FLAGS_cert_priv_key_encryption_key = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF";
  std::string priv_key;
  const plugins::Error error =
      DecryptWithConfiguredKey(Unhex(kEncryptedPemHex), &priv_key);
  EXPECT_EQ(error.type(), plugins::ErrorProto::kInvalid);
  EXPECT_EQ(error.error_msg(),
            "cert_priv_key_encryption_key does not decrypt the client "
            "certificate's private key.");
  EXPECT_EQ(priv_key, "");
}

TEST_F(UtilsTest, KeysEncryptedWithTheSettingDecrypt) {
  for (const char* key :
       {"HLMWQZRBNEJOKAUXICYFTPGVSMQERZLA", "0123456789abcdef"}) {
    FLAGS_cert_priv_key_encryption_key = key;
    const std::string pem = kPem;
    const std::string encrypted =
        AESEncryptorInterface::CreatePtr(key)
            ->Encrypt({{const_cast<char*>(pem.data()), pem.size()}})
            ->MakeAccessor()
            ->FetchString(-1);
    std::string priv_key;
    EXPECT_TRUE(DecryptWithConfiguredKey(encrypted, &priv_key).Ok()) << key;
    EXPECT_EQ(priv_key, pem) << key;
  }
}

TEST_F(UtilsTest, FailuresAreReportedNotHandedOn) {
  std::string priv_key;
  // Not an encrypted buffer at all.
  EXPECT_EQ(DecryptWithConfiguredKey(kPem, &priv_key).type(),
            plugins::ErrorProto::kInvalid);
  EXPECT_EQ(priv_key, "");
  // A key that decrypts to nothing.
  const auto encryptor =
      AESEncryptorInterface::CreatePtr(Utils::GetCertPrivKeyEncryptionKey());
  const std::string empty =
      encryptor->Encrypt({})->MakeAccessor()->FetchString(-1);
  EXPECT_EQ(DecryptWithConfiguredKey(empty, &priv_key).type(),
            plugins::ErrorProto::kInvalid);
  EXPECT_EQ(priv_key, "");
  // A key-encryption key of a length AES does not take: no encryptor.
  FLAGS_cert_priv_key_encryption_key = "too short";
  const plugins::Error error =
      DecryptWithConfiguredKey(Unhex(kEncryptedPemHex), &priv_key);
  EXPECT_EQ(error.type(), plugins::ErrorProto::kInvalid);
  EXPECT_EQ(error.error_msg(),
            "cert_priv_key_encryption_key must have 16 or 32 bytes to decrypt "
            "the client certificate's private key.");
  EXPECT_EQ(priv_key, "");
}

// The key read while another thread keeps changing the setting: every read
// is one whole value, never a mix of two.
TEST_F(UtilsTest, KeyReadWhileTheSettingChanges) {
  const std::string keys[] = {"0123456789abcdef",
                              "HLMWQZRBNEJOKAUXICYFTPGVSMQERZLA"};
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 20000; ++i) {
      gflags::SetCommandLineOption("cert_priv_key_encryption_key",
                                   keys[i % 2].c_str());
    }
    done = true;
  });
  int reads = 0;
  int torn = 0;
  while (!done || reads == 0) {
    const std::string key = Utils::GetCertPrivKeyEncryptionKey();
    torn += key != keys[0] && key != keys[1];
    ++reads;
  }
  setter.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor
