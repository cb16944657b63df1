/*
 * Tests the channel-setup functions: how an address becomes target host text, which receive limit
 * each reply size gets, and which TLS material MakeGRpcChannelSecurity accepts or refuses. The
 * security tests share four certificate sets that are made once per suite, and each test builds
 * its own encryptor from the certificate-key encryption key, so that Mutual() can store the client
 * key encrypted as the certificate file holds it. Each test runs a table of rows through one
 * function. It then checks the error type and text, whether credentials came back, and the
 * target-name override that StringArg reads back from the channel arguments.
 */
#include "plugins/sbt/grpc_channel_setup.h"

#include <sys/uio.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bridge/snap_fs/utils/utils.h"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "grpc/grpc_security_constants.h"
#include "gtest/gtest.h"
#include "testing/loopback_storage/test_certificates.h"
#include "util/net/dns_resolver.h"
#include "util/net/grpclib/grpc_client.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::TestCertificates;

// The name the test server certificates carry (as their common name only).
constexpr char kServerName[] = "Talvenor Inc Server";

// A new CA with a server and a client certificate it signed, valid now
// unless asked otherwise.
TestCertificates NewCertificates(
    TestCertificates::Validity authority = TestCertificates::Validity::kNow,
    TestCertificates::Validity leaves = TestCertificates::Validity::kNow) {
  // CHECK aborts the whole test binary and prints the generator's error if the certificates cannot
  // be made, since no test can run without them.
  TestCertificates certs;
  std::string error;
  CHECK(TestCertificates::MakeWithValidity(kServerName, authority, leaves,
                                           &certs, &error))
      << error;
  return certs;
}

using ::testing::HasSubstr;
using ::testing::Not;
using util::net::grpclib::GRpcClient;

// The value of a string channel argument, or "<unset>".
std::string StringArg(const grpc::ChannelArguments& args, const char* key) {
  // Scans the C view of the arguments one by one and matches only string-typed entries, so a
  // non-string argument under the same key also reads as unset.
  const grpc_channel_args c_args = args.c_channel_args();
  for (size_t i = 0; i < c_args.num_args; ++i) {
    if (strcmp(c_args.args[i].key, key) == 0 &&
        c_args.args[i].type == GRPC_ARG_STRING) {
      return c_args.args[i].value.string;
    }
  }
  // The tests compare against this text to show that no override was set.
  return "<unset>";
}

// Wraps the plain text in a single iovec and returns the ciphertext as a string; the const_cast is
// needed only because iovec's pointer is not const.
std::string Encrypt(const AESEncryptorInterface::PtrConst& encryptor,
                    const std::string& plain) {
  const std::vector<iovec> pieces = {
      {const_cast<char*>(plain.data()), plain.size()}};
  return encryptor->Encrypt(pieces)->MakeAccessor()->FetchString(-1);
}

// Every row is dialled on port 11113 through GRpcClient::MakeTarget. The rows cover plain,
// IPv4-mapped, zoned and already-bracketed IPv6 literals, IPv4 addresses and host names.
TEST(GRpcChannelSetupTest, TargetHostBracketsOnlyIpv6Literals) {
  struct Row {
    const char* address;
    const char* target;
  };
  const Row rows[] = {
      {"fd00::1", "[fd00::1]:11113"},
      {"::1", "[::1]:11113"},
      {"::ffff:10.2.3.4", "[::ffff:10.2.3.4]:11113"},
      {"fe80::1%eth0", "[fe80::1%eth0]:11113"},
      {"[fd00::1]", "[fd00::1]:11113"},
      {"10.2.3.4", "10.2.3.4:11113"},
      {"127.0.0.1", "127.0.0.1:11113"},
      {"storage.example.com", "storage.example.com:11113"},
      {"localhost", "localhost:11113"},
  };
  // The IPv6 switch of name resolution changes nothing in the target.
  for (const bool ipv6_enabled : {false, true}) {
    // FlagSaver restores FLAGS_ipv6_enabled at the end of each pass, so the setting does not leak
    // into other tests.
    gflags::FlagSaver saver;
    FLAGS_ipv6_enabled = ipv6_enabled;
    for (const Row& row : rows) {
      EXPECT_EQ(GRpcClient::MakeTarget(GRpcTargetHost(row.address), 11113),
                row.target)
          << row.address << " ipv6_enabled=" << ipv6_enabled;
    }
  }
}

// Worked rows: 64 MiB - 64 KiB of data plus the 64 KiB overhead is exactly the default, so the
// default still holds. 64 MiB of data needs 64 MiB + 64 KiB. INT32_MAX and 1 << 40 both clamp to
// INT32_MAX, where adding the overhead would pass the int range.
TEST(GRpcChannelSetupTest, ReceiveLimitHoldsTheLargestReply) {
  constexpr int kDefault = GRpcClient::kDefaultMaxReceiveMessageBytes;
  struct Row {
    int64_t data_bytes;
    int64_t limit;
  };
  const Row rows[] = {
      {-1, kDefault},
      {0, kDefault},
      {1 << 20, kDefault},  // the default read size
      {kDefault - kGRpcReplyOverheadBytes, kDefault},
      {kDefault, kDefault + kGRpcReplyOverheadBytes},
      {100 << 20, (100 << 20) + kGRpcReplyOverheadBytes},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
      {int64_t{1} << 40, std::numeric_limits<int32_t>::max()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GRpcReceiveLimitBytes(row.data_bytes), row.limit)
        << row.data_bytes;
  }
}

class GRpcChannelSecurityTest : public ::testing::Test {
 protected:
  // The sets are made once and shared by every test. other_certs_ comes from a second CA, so its
  // client key belongs to no certificate of certs_. The last two sets supply the validity
  // failures.
  static void SetUpTestSuite() {
    certs_ = new TestCertificates(NewCertificates());
    other_certs_ = new TestCertificates(NewCertificates());
    using Validity = TestCertificates::Validity;
    not_yet_valid_ = new TestCertificates(
        NewCertificates(Validity::kNow, Validity::kNotYetValid));
    expired_authority_ = new TestCertificates(
        NewCertificates(Validity::kExpired, Validity::kNow));
  }
  // Frees what SetUpTestSuite allocated; the static pointers own their sets only between these two
  // calls.
  static void TearDownTestSuite() {
    delete certs_;
    delete other_certs_;
    delete not_yet_valid_;
    delete expired_authority_;
  }

  // The same encryptor encrypts keys in Mutual() and is handed to MakeGRpcChannelSecurity through
  // Make, so a correctly encrypted key decrypts. ASSERT ends the test if the encryptor cannot be
  // built.
  void SetUp() override {
    encryptor_ = AESEncryptorInterface::CreatePtr(
        bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey());
    ASSERT_TRUE(encryptor_);
  }

  // Mutual-TLS material that works.
  TlsMaterial Mutual() const {
    TlsMaterial tls;
    tls.cluster_cert = certs_->ca_cert;
    tls.self_cert_priv_key_encrypted = Encrypt(encryptor_, certs_->client_key);
    tls.self_cert = certs_->client_cert;
    tls.server_common_name = kServerName;
    return tls;
  }

  Error Make(const TlsMaterial& tls, grpc::ChannelArguments* args,
             std::shared_ptr<grpc::ChannelCredentials>* creds) const {
    return MakeGRpcChannelSecurity(tls, encryptor_, args, creds);
  }

  static TestCertificates* certs_;
  static TestCertificates* other_certs_;
  // A set whose client certificate is not valid yet, and one whose
  // authority's certificate has expired.
  static TestCertificates* not_yet_valid_;
  static TestCertificates* expired_authority_;
  AESEncryptorInterface::PtrConst encryptor_;
};

TestCertificates* GRpcChannelSecurityTest::certs_ = nullptr;
TestCertificates* GRpcChannelSecurityTest::other_certs_ = nullptr;
TestCertificates* GRpcChannelSecurityTest::not_yet_valid_ = nullptr;
TestCertificates* GRpcChannelSecurityTest::expired_authority_ = nullptr;

TEST_F(GRpcChannelSecurityTest, AcceptedMaterial) {
  struct Row {
    const char* name;
    TlsMaterial tls;
    const char* override_name;
  };
  // A server name with no cluster certificate still asks for a plain channel, so no override is
  // expected.
  TlsMaterial plain;  // a server name alone asks for no TLS
  plain.server_common_name = kServerName;
  TlsMaterial server_only;
  server_only.cluster_cert = certs_->ca_cert;
  server_only.server_common_name = kServerName;
  // Mutual material without a server name: TLS still works, but the dialled address is checked, so
  // the override stays unset.
  TlsMaterial no_name = Mutual();
  no_name.server_common_name.clear();
  const Row rows[] = {
      {"plain, nothing at all", TlsMaterial(), "<unset>"},
      {"plain, server name ignored", plain, "<unset>"},
      {"server-authenticated", server_only, kServerName},
      {"mutual", Mutual(), kServerName},
      {"mutual, dialled name checked", no_name, "<unset>"},
  };
  // Every accepted row must give no error and non-null credentials, with the override equal to the
  // server name only when TLS is in use and a name was given.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    grpc::ChannelArguments args;
    std::shared_ptr<grpc::ChannelCredentials> creds;
    const Error error = Make(row.tls, &args, &creds);
    EXPECT_TRUE(error.Ok()) << error.ToString();
    EXPECT_NE(creds, nullptr);
    EXPECT_EQ(StringArg(args, GRPC_SSL_TARGET_NAME_OVERRIDE_ARG),
              row.override_name);
  }
}

TEST_F(GRpcChannelSecurityTest, RefusedMaterialIsInvalid) {
  // A second key of a valid length (32 bytes), used only to encrypt a client key that encryptor_
  // should then fail to decrypt.
  const AESEncryptorInterface::PtrConst other_encryptor =
      AESEncryptorInterface::CreatePtr(std::string(32, 'Q'));
  ASSERT_TRUE(other_encryptor);
  struct Row {
    const char* name;
    TlsMaterial tls;
    AESEncryptorInterface::PtrConst encryptor;
    const char* text;
  };
  // Copies the working Mutual() material and applies one change, so each row differs from accepted
  // material only in the way its name says.
  auto with = [this](auto change) {
    TlsMaterial tls = Mutual();
    change(&tls);
    return tls;
  };
  const Row rows[] = {
      // Client material without the cluster's certificate would otherwise
      // give a plain channel where mutual TLS was asked for.
      {"client certificate and key without cluster certificate",
       with([](TlsMaterial* t) { t->cluster_cert.clear(); }), encryptor_,
       kClientCertWithoutClusterCert},
      {"client key alone", with([](TlsMaterial* t) {
         // Clearing the cluster certificate as well puts the combination check ahead of the
         // missing-certificate check, so the expected text is kClientCertWithoutClusterCert.
         t->cluster_cert.clear();
         t->self_cert.clear();
       }),
       encryptor_, kClientCertWithoutClusterCert},
      {"client certificate alone", with([](TlsMaterial* t) {
         t->cluster_cert.clear();
         t->self_cert_priv_key_encrypted.clear();
       }),
       encryptor_, kClientCertWithoutClusterCert},
      {"key without certificate",
       with([](TlsMaterial* t) { t->self_cert.clear(); }), encryptor_,
       "without the client certificate"},
      {"certificate without key",
       with([](TlsMaterial* t) { t->self_cert_priv_key_encrypted.clear(); }),
       encryptor_, "without its private key"},
      // Whatever the key-encryption key cannot decrypt names its setting.
      {"no encryptor", Mutual(), nullptr,
       "cert_priv_key_encryption_key must have 16 or 32 bytes"},
      // A wrong key-encryption key fails the padding check, or (rarely)
      // passes it and yields bytes that are no PEM key.
      {"other key-encryption key", with([&](TlsMaterial* t) {
         t->self_cert_priv_key_encrypted =
             Encrypt(other_encryptor, certs_->client_key);
       }),
       encryptor_, "cert_priv_key_encryption_key does not decrypt"},
      // A plain PEM key is named as such, whatever the key-encryption key.
      {"not encrypted at all", with([&](TlsMaterial* t) {
         // The raw PEM key stored where the encrypted key belongs must be named as a plain key,
         // both with encryptor_ and with a null encryptor.
         t->self_cert_priv_key_encrypted = certs_->client_key;
       }),
       encryptor_, kPlainPemClientKey},
      {"not encrypted, no encryptor", with([&](TlsMaterial* t) {
         t->self_cert_priv_key_encrypted = certs_->client_key;
       }),
       nullptr, kPlainPemClientKey},
      {"decrypts to nothing", with([&](TlsMaterial* t) {
         t->self_cert_priv_key_encrypted = Encrypt(encryptor_, "");
       }),
       encryptor_,
       "cert_priv_key_encryption_key does not decrypt the client "
       "certificate's private key."},
      {"decrypts to no PEM key", with([&](TlsMaterial* t) {
         t->self_cert_priv_key_encrypted = Encrypt(encryptor_, "not a key");
       }),
       encryptor_,
       "cert_priv_key_encryption_key does not decrypt the client "
       "certificate's private key to a PEM key."},
      {"another client's key", with([&](TlsMaterial* t) {
         t->self_cert_priv_key_encrypted =
             Encrypt(encryptor_, other_certs_->client_key);
       }),
       encryptor_, "does not belong to the client certificate"},
      {"cluster certificate not PEM",
       with([](TlsMaterial* t) { t->cluster_cert = "garbage"; }), encryptor_,
       "cluster certificate is not a PEM certificate"},
      {"client certificate not PEM",
       with([](TlsMaterial* t) { t->self_cert = "garbage"; }), encryptor_,
       "client certificate is not a PEM certificate"},
      // No handshake would take a certificate outside its validity.
      {"client certificate not valid yet", with([&](TlsMaterial* t) {
         // The key must come from the same not-yet-valid set, so that only the date is wrong and
         // not the key match.
         t->self_cert = not_yet_valid_->client_cert;
         t->self_cert_priv_key_encrypted =
             Encrypt(encryptor_, not_yet_valid_->client_key);
       }),
       encryptor_, "The client certificate (self_cert) is not valid before "},
      {"expired cluster certificate, no client certificate",
       with([&](TlsMaterial* t) {
         // The client material is cleared so that only the cluster certificate's expiry can cause
         // the refusal.
         t->cluster_cert = expired_authority_->ca_cert;
         t->self_cert.clear();
         t->self_cert_priv_key_encrypted.clear();
       }),
       encryptor_, "The cluster certificate (cluster_cert) expired on "},
  };
  // Each row checks the kInvalid type and its expected text.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    grpc::ChannelArguments args;
    std::shared_ptr<grpc::ChannelCredentials> creds;
    const Error error =
        MakeGRpcChannelSecurity(row.tls, row.encryptor, &args, &creds);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid) << error.ToString();
    EXPECT_THAT(error.error_msg(), HasSubstr(row.text));
    // No message may echo the private key, so "PRIVATE KEY-----" must never appear in the error
    // text.
    EXPECT_THAT(error.error_msg(), Not(HasSubstr("PRIVATE KEY-----")));
    // Nothing half-built is handed back.
    EXPECT_EQ(creds, nullptr);
    EXPECT_EQ(StringArg(args, GRPC_SSL_TARGET_NAME_OVERRIDE_ARG), "<unset>");
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
